#include "lumivorexcore/conf/CoreConf.h"

#include "lumivorexcore/cloud/CloudRegions.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <unistd.h>

namespace lumivorexcore {

namespace {
const QString kDevSection = QStringLiteral("development");
const QString kDebugKey = QStringLiteral("debug");
const QString kCloudSection = QStringLiteral("cloud");
const QString kCloudListKey = QStringLiteral("config_list");
const QString kCloudListAsideKey = QStringLiteral("config_list_unreadable");
const QString kCloudDefaultKey = QStringLiteral("default_config_index");
const QString kSecretKey = QStringLiteral("secret_key");
const QString kAccessKey = QStringLiteral("access_key");
const QString kProfileNameKey = QStringLiteral("instance_profile_name");
const QString kCloudRegionKey = QStringLiteral("config_region");
const QString kAlwaysWaitKey = QStringLiteral("always_wait_until_cloud_vendor_ready");
const QString kNeverWaitKey = QStringLiteral("never_wait_until_cloud_vendor_ready");
const QString kCpuDiskKey = QStringLiteral("default_cpu_node_disk_size");
const QString kGpuDiskKey = QStringLiteral("default_gpu_node_disk_size");
const QString kLatestNodeKey = QStringLiteral("latest_node_number");
const QString kDevAmiKey = QStringLiteral("use_development_ami");
const QString kMlflowSection = QStringLiteral("mlflow");
const QString kMlflowDbKey = QStringLiteral("db_conn_str");
const QString kMlflowArtifactsKey = QStringLiteral("artifacts_uri");
const QString kPythonSection = QStringLiteral("python");
const QString kPythonTimeLimitKey = QStringLiteral("call_time_limit_secs");
constexpr int kDefaultPythonTimeLimit = 60;
const QString kPythonMemoryLimitKey = QStringLiteral("memory_limit_mb");
} // namespace

CoreConf::CoreConf(std::shared_ptr<Keyring> keyring)
    : _cloud_secrets(QDir(CoreDef::engine_dir()).filePath(QStringLiteral("cloud_secrets.json")), std::move(keyring))
{
    _load_or_set_aside(QStringLiteral("engine configuration"));
    // No stored choice keeps the current mode.
    if (const std::optional<bool> debug = _find<bool>(kDevSection, kDebugKey))
        CoreDef::DEBUG = *debug;
}

QString CoreConf::get_default_config_dir() const { return CoreDef::engine_dir(); }

QString CoreConf::switch_debug_mode() const { return CoreDef::DEBUG ? QStringLiteral("DEBUG") : QString(); }

void CoreConf::set_switch_debug_mode(bool on)
{
    CoreDef::DEBUG = on;
    _set(kDevSection, kDebugKey, bool_text(on));
}

QString CoreConf::log_path() const { return log_manager_glbl().log_path(); }

QList<QVariantMap> CoreConf::_read_cloud_config_list() const
{
    QList<QVariantMap> out;
    const auto text = config.get(kCloudSection, kCloudListKey);
    if (!text || text->trimmed().isEmpty())
        return out;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray()) {
        log_manager_glbl().get_logger().error(QStringLiteral("The stored cloud configuration list is unreadable"));
        return out;
    }
    QMap<QString, QString> secrets;
    try {
        secrets = _cloud_secrets.all();
    } catch (const std::exception& e) {
        log_manager_glbl().get_logger().error(
            QStringLiteral("Cannot read the cloud secret keys: %1").arg(QString::fromUtf8(e.what())));
    }
    for (const QJsonValue& v : doc.array()) {
        if (!v.isObject())
            continue;
        QVariantMap d = v.toObject().toVariantMap();
        const QString access_key = d.value(kAccessKey).toString();
        if (!access_key.isEmpty() && secrets.contains(access_key))
            d.insert(kSecretKey, secrets.value(access_key));
        out << d;
    }
    return out;
}

void CoreConf::_write_cloud_config_list(const QList<QVariantMap>& list)
{
    // Secret keys are stored by access key: one that has no access key, or
    // that differs from another's of the same access key, could not be found
    // again. Such a list is refused whole, before anything is written.
    auto label = [&list](int i) {
        const QString user = list[i].value(QStringLiteral("user_name")).toString();
        return user.isEmpty() ? QStringLiteral("number %1").arg(i + 1) : QStringLiteral("'%1'").arg(user);
    };
    QMap<QString, int> owner; // access key -> index of the first entry with a secret
    for (int i = 0; i < list.size(); ++i) {
        const QString secret = list[i].value(kSecretKey).toString();
        if (secret.isEmpty())
            continue;
        const QString access_key = list[i].value(kAccessKey).toString();
        if (access_key.isEmpty())
            throw UserError(QStringLiteral("The cloud configuration %1 has a secret access key but no access key "
                                           "ID: enter its access key ID, or clear its secret access key.")
                                .arg(label(i)));
        const auto first = owner.constFind(access_key);
        if (first == owner.constEnd())
            owner.insert(access_key, i);
        else if (list[*first].value(kSecretKey).toString() != secret)
            throw UserError(QStringLiteral("The cloud configurations %1 and %2 have the same access key ID but "
                                           "different secret access keys: an access key ID has one secret key.")
                                .arg(label(*first), label(i)));
    }
    // What is stored now, put back when the list cannot be stored whole.
    const IniConfig config_before = config;
    if (!cloud_config_list_error().isEmpty() && !config.get(kCloudSection, kCloudListAsideKey)) {
        config.set(kCloudSection, kCloudListAsideKey, config.get(kCloudSection, kCloudListKey).value_or(QString()));
        log_manager_glbl().get_logger().error(
            QStringLiteral("The unreadable cloud configuration list is kept as %1").arg(kCloudListAsideKey));
    }
    QJsonArray arr;
    QMap<QString, QString> secrets;
    for (QVariantMap d : list) {
        const QString secret = d.take(kSecretKey).toString();
        const QString access_key = d.value(kAccessKey).toString();
        if (!secret.isEmpty())
            secrets.insert(access_key, secret);
        arr.append(QJsonObject::fromVariantMap(d));
    }
    // Secrets first: a configuration never refers to a key that was not
    // kept. A list that cannot be stored whole changes nothing and is
    // refused: the secrets as they were (a damaged file stays set aside).
    std::optional<QMap<QString, QString>> secrets_before;
    try {
        secrets_before = _cloud_secrets.all();
    } catch (const std::exception&) {
        // Damaged: replace_all sets the file aside.
    }
    try {
        _cloud_secrets.replace_all(secrets);
    } catch (const std::exception& e) {
        config = config_before;
        log_manager_glbl().get_logger().error(
            QStringLiteral("Cannot save the cloud secret keys: %1").arg(QString::fromUtf8(e.what())));
        throw UserError(QStringLiteral("The cloud users were not saved: their secret keys could not be stored (%1). "
                                       "Nothing was changed.")
                            .arg(QString::fromUtf8(e.what())));
    }
    config.set(kCloudSection, kCloudListKey, QString::fromUtf8(QJsonDocument(arr).toJson(QJsonDocument::Compact)));
    try {
        _save();
    } catch (const std::exception& e) {
        config = config_before;
        try {
            if (secrets_before)
                _cloud_secrets.replace_all(*secrets_before);
        } catch (const std::exception& undo) {
            log_manager_glbl().get_logger().error(
                QStringLiteral("Cannot put back the cloud secret keys: %1").arg(QString::fromUtf8(undo.what())));
        }
        log_manager_glbl().get_logger().error(
            QStringLiteral("Cannot save the engine configuration: %1").arg(QString::fromUtf8(e.what())));
        throw UserError(QStringLiteral("The cloud users were not saved: the engine configuration could not be "
                                       "written (%1). Nothing was changed.")
                            .arg(QString::fromUtf8(e.what())));
    }
}

QString CoreConf::cloud_secrets_error() const
{
    std::lock_guard<std::recursive_mutex> g(_cloud_mutex);
    try {
        _cloud_secrets.all();
        return QString();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
}

QString CoreConf::cloud_config_list_error() const
{
    const auto text = config.get(kCloudSection, kCloudListKey);
    if (!text || text->trimmed().isEmpty())
        return QString();
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &err);
    if (err.error != QJsonParseError::NoError)
        return err.errorString();
    return doc.isArray() ? QString() : QStringLiteral("not a list");
}

QList<QVariantMap> CoreConf::cloud_config_list() const
{
    std::lock_guard<std::recursive_mutex> g(_cloud_mutex);
    return _read_cloud_config_list();
}

void CoreConf::set_cloud_config_list(const QList<QVariantMap>& list)
{
    std::lock_guard<std::recursive_mutex> g(_cloud_mutex);
    _write_cloud_config_list(list);
}

int CoreConf::python__call_time_limit_secs() const
{
    const int secs = _find<int>(kPythonSection, kPythonTimeLimitKey).value_or(0);
    return secs > 0 ? secs : kDefaultPythonTimeLimit;
}

void CoreConf::set_python__call_time_limit_secs(int secs)
{
    _set(kPythonSection, kPythonTimeLimitKey, QString::number(secs));
}

int CoreConf::python__memory_limit_mb() const
{
    const int mb = _find<int>(kPythonSection, kPythonMemoryLimitKey).value_or(0);
    return mb > 0 ? mb : default_python_memory_limit_mb();
}

void CoreConf::set_python__memory_limit_mb(int mb)
{
    _set(kPythonSection, kPythonMemoryLimitKey, QString::number(mb));
}

int CoreConf::default_python_memory_limit_mb()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
        return 4096;
    const int64_t mb = int64_t(pages) * page_size / (1024 * 1024);
    return int(std::min<int64_t>(mb / 2, INT_MAX));
}

int CoreConf::cloud__default_config_index() const
{
    return _find<int>(kCloudSection, kCloudDefaultKey).value_or(-1);
}

void CoreConf::set_cloud__default_config_index(int index)
{
    std::lock_guard<std::recursive_mutex> g(_cloud_mutex);
    _set(kCloudSection, kCloudDefaultKey, QString::number(index < 0 ? -1 : index));
}

std::optional<QVariantMap> CoreConf::default_cloud_config() const
{
    std::lock_guard<std::recursive_mutex> g(_cloud_mutex);
    const QList<QVariantMap> list = _read_cloud_config_list();
    const int index = cloud__default_config_index();
    if (index < 0 || index >= list.size())
        return std::nullopt;
    return list.at(index);
}

bool CoreConf::set_default_cloud_config_instance_profile_name(const QString& name)
{
    std::lock_guard<std::recursive_mutex> g(_cloud_mutex);
    QList<QVariantMap> list = _read_cloud_config_list();
    const int index = cloud__default_config_index();
    if (index < 0 || index >= list.size())
        return false;
    list[index].insert(kProfileNameKey, name);
    _write_cloud_config_list(list);
    return true;
}

void CoreConf::add_cloud_config_as_default(const QVariantMap& conf_dict)
{
    std::lock_guard<std::recursive_mutex> g(_cloud_mutex);
    QList<QVariantMap> list = _read_cloud_config_list();
    list << conf_dict;
    _write_cloud_config_list(list);
    set_cloud__default_config_index(int(list.size()) - 1);
}

namespace {
// Texts kept exactly as assigned (the file trims plain values) are stored as
// JSON strings; a plain value, as an organisation text may set it, reads as it
// stands.
QString quoted_text(const QString& text)
{
    const QByteArray doc = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(doc.mid(1, doc.size() - 2));
}

std::optional<QString> unquoted_text(const std::optional<QString>& stored)
{
    if (!stored || !stored->startsWith(QLatin1Char('"')))
        return stored;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(QStringLiteral("[%1]").arg(*stored).toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1 || !doc.array().at(0).isString())
        return stored;
    return doc.array().at(0).toString();
}
} // namespace

std::optional<QString> CoreConf::mlflow__db_conn_str() const
{
    return unquoted_text(config.get(kMlflowSection, kMlflowDbKey));
}

void CoreConf::set_mlflow__db_conn_str(const QString& conn_str)
{
    _set(kMlflowSection, kMlflowDbKey, quoted_text(conn_str));
}

std::optional<QString> CoreConf::mlflow__artifacts_uri() const
{
    return unquoted_text(config.get(kMlflowSection, kMlflowArtifactsKey));
}

void CoreConf::set_mlflow__artifacts_uri(const QString& uri) { _set(kMlflowSection, kMlflowArtifactsKey, quoted_text(uri)); }

QString CoreConf::cloud_config_region() const { return config.get(kCloudSection, kCloudRegionKey).value_or(QString()); }

void CoreConf::set_cloud_config_region(const CloudRegionDef& region) { _set(kCloudSection, kCloudRegionKey, region.name); }

bool CoreConf::_flag(const QString& section, const QString& key) const
{
    return _find<bool>(section, key).value_or(false);
}

int CoreConf::_positive(const QString& section, const QString& key, int fallback) const
{
    const int v = _find<int>(section, key).value_or(0);
    return v > 0 ? v : fallback;
}

bool CoreConf::cloud__always_wait_until_cloud_vendor_ready() const { return _flag(kCloudSection, kAlwaysWaitKey); }
void CoreConf::set_cloud__always_wait_until_cloud_vendor_ready(bool on) { _set(kCloudSection, kAlwaysWaitKey, bool_text(on)); }
bool CoreConf::cloud__never_wait_until_cloud_vendor_ready() const { return _flag(kCloudSection, kNeverWaitKey); }
void CoreConf::set_cloud__never_wait_until_cloud_vendor_ready(bool on) { _set(kCloudSection, kNeverWaitKey, bool_text(on)); }
bool CoreConf::development_settings__use_development_ami() const { return _flag(kDevSection, kDevAmiKey); }
void CoreConf::set_development_settings__use_development_ami(bool on) { _set(kDevSection, kDevAmiKey, bool_text(on)); }
int CoreConf::cloud__default_cpu_node_disk_size() const { return _positive(kCloudSection, kCpuDiskKey, 100); }
int CoreConf::cloud__default_gpu_node_disk_size() const { return _positive(kCloudSection, kGpuDiskKey, 200); }

int CoreConf::cloud_latest_node_number() const
{
    return std::max(0, _find<int>(kCloudSection, kLatestNodeKey).value_or(0));
}

void CoreConf::increment_cloud_latest_node_number()
{
    std::lock_guard<std::recursive_mutex> g(_cloud_mutex);
    _set(kCloudSection, kLatestNodeKey, QString::number(cloud_latest_node_number() + 1));
}

QString CoreConf::get_key_pairs_dir() const
{
    const QString dir = QDir(CoreDef::engine_dir()).filePath(QStringLiteral("key_pairs"));
    CoreDef::make_private_folder(dir);
    return dir;
}

void CoreConf::_set(const QString& section, const QString& key, const QString& value)
{
    config.set(section, key, value);
    try {
        _save();
    } catch (const std::exception& e) {
        log_manager_glbl().get_logger().error(
            QStringLiteral("Cannot save the engine configuration: %1").arg(QString::fromUtf8(e.what())));
    }
}

CoreConf& core_conf_glbl()
{
    static CoreConf instance;
    return instance;
}

} // namespace lumivorexcore
