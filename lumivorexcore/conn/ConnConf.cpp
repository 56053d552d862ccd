/*
 * Describes, checks, compares and stores connection configurations. Storage goes through one JSON
 * form: to_json and from_json handle the kind, and the virtual _write_json and _read_json handle
 * the fields. Equality, the test for secrets and the secret-free copy are built on that same form,
 * so a field left out of it is unseen by them; _equals_extra exists to compare such fields.
 * from_json gets its empty object from ConnConfFactory, whose creators sit in one registry under a
 * mutex.
 */
#include "lumivorexcore/conn/ConnConf.h"

#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/conn/RelationalConnConf.h"
#include "lumivorexcore/conn/S3ConnConf.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/FilePathUtil.h"
#include "lumivorexcore/util/JsonUtil.h"
#include "lumivorexcore/util/NumberUtil.h"
#include "lumivorexcore/worksheet/StepValue.h"

#include <QJsonDocument>
#include <map>
#include <mutex>
#include <typeinfo>

namespace lumivorexcore {

namespace {

// JSON keys shared by the write and read methods; several also serve as field_name in validation
// errors. If the text of one changes, JSON written earlier still has the old key and that field is
// no longer found.
const QString K_CONN_TYPE = QStringLiteral("conn_type");
const QString K_FILE_PATH = QStringLiteral("file_path");
const QString K_SAMPLING_METHOD = QStringLiteral("sampling_method");
const QString K_SAMPLE_SIZE_APP = QStringLiteral("sample_size_app");
const QString K_SAMPLE_SIZE = QStringLiteral("sample_size");
const QString K_WS_UUID = QStringLiteral("ws_uuid");

// The last part of a path ("a/b/c.csv" -> "c.csv"), by the separators of a
// path of this computer (`local`) or of a node or S3; the path itself when
// it has no such part.
QString last_path_part(const QString& path, bool local = false)
{
    QString p = path;
    // Trailing separators go first, so "a/b/" is looked up as "a/b". In a local path a trailing
    // backslash is kept as part of the name.
    while (p.endsWith(QLatin1Char('/')) || (!local && p.endsWith(QLatin1Char('\\'))))
        p.chop(1);
    const QString name = local ? FilePathUtil::local_file_name(p) : FilePathUtil::file_name(p);
    return name.isEmpty() ? path : name;
}

// Compares the parsed methods, so "top" equals " TOP ". When just one text parses, the two differ.
// When neither does, the trimmed texts are compared without case, so an unknown method still
// equals itself but not an empty text.
bool same_sampling_method(const QString& a, const QString& b)
{
    const auto ma = parse_sampling_method(a);
    const auto mb = parse_sampling_method(b);
    if (ma || mb)
        return ma == mb;
    return a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0;
}

ConnConfValidation invalid(const QString& field, const QString& error)
{
    return ConnConfValidation{field, error};
}

// Maps a kind to the function that makes an empty configuration of it. Once the object is built,
// `creators` is read and changed only with `mutex` held.
struct Registry {
    std::mutex mutex;
    std::map<LVXConn, ConnConfFactory::Creator> creators;

    Registry()
    {
        creators[LVXConn::IN_MEMORY] = [] { return std::make_shared<InMemoryConnConf>(); };
        creators[LVXConn::LOCAL_FILE] = [] { return std::make_shared<LocalFileConnConf>(); };
        creators[LVXConn::NODE_FILE] = [] { return std::make_shared<NodeFileConnConf>(); };
        creators[LVXConn::S3] = [] { return std::make_shared<S3ConnConf>(); };
        // Relational kinds are picked out of the enum table, so one added there, and accepted by
        // is_relational, gets its creator without a new line here.
        for (const auto& [kind, text] : EnumTable<LVXConn>::entries()) {
            (void)text;
            if (RelationalConnConf::is_relational(kind)) {
                const ConnConfClass cls = ConnConfClass::of(kind);
                // The lambda holds its own copy of `cls`, because it runs long after this loop
                // pass has ended.
                creators[kind] = [cls] { return ConnConfPtr(cls(true)); };
            }
        }
    }
};

Registry& registry()
{
    // Built on the first call; C++ lets one thread do it while others wait, so the constructor
    // needs no lock.
    static Registry r;
    return r;
}

} // namespace

// ---------------------------------------------------------------- ConnConf

QString ConnConf::friendly_desc() const
{
    // Only LOCAL_FILE paths are split by this computer's rules; the other kinds may hold paths
    // from a node or S3.
    return file_path.isEmpty() ? LVXConnNames::get_name(_conn_type)
                               : last_path_part(file_path, _conn_type == LVXConn::LOCAL_FILE);
}

QString ConnConf::friendly_long_desc() const
{
    const QString where = file_path.isEmpty() ? LVXConnNames::get_name(_conn_type) : file_path;
    return where + _sampling_desc();
}

QString ConnConf::_sampling_desc() const
{
    const auto method = sampling();
    if (!method)
        return {};
    if (*method == SamplingMethod::ALL)
        return QStringLiteral(" (all rows)");
    // The node's row count wins whenever it is set, even to 0. TOP with sample_size 1000 and
    // sample_size_app 50 gives " (Top 1,000 rows)"; with sample_size 0 it gives " (Top rows)", and
    // the 50 is not used.
    const std::optional<int64_t> rows = sample_size ? sample_size : sample_size_app;
    if (!rows || *rows <= 0)
        return QStringLiteral(" (%1 rows)").arg(sampling_method_title(*method));
    return QStringLiteral(" (%1 %2 rows)").arg(sampling_method_title(*method), NumberUtil::count_text(*rows));
}

// Adds only the logging around the virtual _validate, so a subclass changes the checks by
// overriding that method and not this one.
ConnConfValidation ConnConf::validate(bool log_error) const
{
    ConnConfValidation result = _validate();
    if (!result.is_valid() && log_error) {
        log_manager_glbl().get_logger().error(QStringLiteral("Invalid %1 configuration: %2: %3")
                                                  .arg(enum_name(_conn_type), result.field_name, result.error));
    }
    return result;
}

// Reports the first bad field and stops. A blank sampling method passes as "not set", and a row
// count of 0 passes too; only negative counts fail. The file, in-memory and S3 classes run their
// own check first and then this one.
ConnConfValidation ConnConf::_validate() const
{
    if (!sampling_method.trimmed().isEmpty() && !sampling())
        return invalid(K_SAMPLING_METHOD,
                       QStringLiteral("Unknown sampling method '%1': use All, Top, Random or Bottom")
                           .arg(sampling_method));
    if (sample_size_app && *sample_size_app < 0)
        return invalid(K_SAMPLE_SIZE_APP, QStringLiteral("The number of rows can not be negative"));
    if (sample_size && *sample_size < 0)
        return invalid(K_SAMPLE_SIZE, QStringLiteral("The number of rows can not be negative"));
    return {};
}

// Writes the kind itself, so a subclass can't forget it; from_json needs it to choose the class
// before any other field is read.
QJsonObject ConnConf::to_json(bool include_secrets) const
{
    QJsonObject obj;
    obj.insert(K_CONN_TYPE, enum_name(_conn_type));
    _write_json(obj, include_secrets);
    return obj;
}

// Works by comparing the two JSON forms, so a class is covered as soon as its _write_json leaves
// its secrets out when include_secrets is false. A secret written regardless of that flag would go
// unnoticed here.
bool ConnConf::has_secrets() const { return to_json(true) != to_json(false); }

// A null handle, or a configuration without secrets, comes back as the same shared object, so
// changing the result may change the original. Otherwise the copy is rebuilt from JSON, and fields
// without a JSON form do not reach it.
ConnConfPtr ConnConf::without_secrets(const ConnConfPtr& conn_conf)
{
    if (!conn_conf || !conn_conf->has_secrets())
        return conn_conf;
    return from_json(conn_conf->to_json(false));
}

// The flag is unnamed because none of the common fields is treated as a secret.
void ConnConf::_write_json(QJsonObject& obj, bool) const
{
    obj.insert(K_FILE_PATH, JsonUtil::from_text(file_path));
    obj.insert(K_SAMPLING_METHOD, JsonUtil::from_text(sampling_method));
    obj.insert(K_SAMPLE_SIZE_APP, JsonUtil::from_optional_int64(sample_size_app));
    obj.insert(K_SAMPLE_SIZE, JsonUtil::from_optional_int64(sample_size));
    obj.insert(K_WS_UUID, JsonUtil::from_text(ws_uuid));
}

// Must stay in step with _write_json: a field added to one and not the other is lost on the way
// through JSON.
void ConnConf::_read_json(const QJsonObject& obj)
{
    file_path = JsonUtil::to_text(obj.value(K_FILE_PATH), K_FILE_PATH);
    sampling_method = JsonUtil::to_text(obj.value(K_SAMPLING_METHOD), K_SAMPLING_METHOD);
    sample_size_app = JsonUtil::to_optional_int64(obj.value(K_SAMPLE_SIZE_APP), K_SAMPLE_SIZE_APP);
    sample_size = JsonUtil::to_optional_int64(obj.value(K_SAMPLE_SIZE), K_SAMPLE_SIZE);
    ws_uuid = JsonUtil::to_text(obj.value(K_WS_UUID), K_WS_UUID);
}

ConnConfPtr ConnConf::from_json(const QJsonObject& obj)
{
    const QJsonValue kind_value = obj.value(K_CONN_TYPE);
    // toString gives an empty text when "conn_type" is missing or not a string, so those cases end
    // in the exception as well. The message uses toVariant, so that a number such as 5 is still
    // shown.
    const auto kind = enum_from_name<LVXConn>(kind_value.toString());
    if (!kind)
        throw LVXException(QStringLiteral("Unknown connection type '%1'").arg(kind_value.toVariant().toString()));
    ConnConfPtr conf = ConnConfFactory::create(*kind);
    conf->_read_json(obj);
    return conf;
}

bool ConnConf::operator==(const ConnConf& o) const
{
    if (this == &o)
        return true;
    // The classes must match exactly, since _equals_extra casts its argument down without checking
    // it.
    if (typeid(*this) != typeid(o) || _conn_type != o._conn_type)
        return false;
    if (!same_sampling_method(sampling_method, o.sampling_method))
        return false;
    // Secrets take part in the comparison. The sampling method was compared above by meaning, so
    // its text is removed here; otherwise "top" and "TOP" would make the two objects differ.
    QJsonObject a = to_json(true);
    QJsonObject b = o.to_json(true);
    a.remove(K_SAMPLING_METHOD);
    b.remove(K_SAMPLING_METHOD);
    return a == b && _equals_extra(o);
}

bool ConnConf::_equals_extra(const ConnConf&) const
{
    return true;
}

bool same_conn_conf(const ConnConfPtr& a, const ConnConfPtr& b)
{
    // Null handles are settled before the dereference below: two nulls are equal, one null is not.
    if (!a || !b)
        return !a && !b;
    return *a == *b;
}

// ---------------------------------------------------------------- file kinds

LocalFileConnConf::LocalFileConnConf(const QString& path, const QString& method, std::optional<int64_t> size)
    : ConnConf(LVXConn::LOCAL_FILE)
{
    // Home expansion happens only in this constructor; a path assigned to file_path later, or read
    // from JSON, does not pass through it.
    file_path = FilePathUtil::expand_home(path);
    sampling_method = method;
    sample_size = size;
}

ConnConfPtr LocalFileConnConf::clone() const
{
    // Copies as the exact class, which operator== requires for the clone to equal its source.
    return std::make_shared<LocalFileConnConf>(*this);
}

ConnConfValidation LocalFileConnConf::_validate() const
{
    // A path of blanks counts as missing, and this is reported before any sampling error.
    if (file_path.trimmed().isEmpty())
        return invalid(K_FILE_PATH, QStringLiteral("Please select a file"));
    return ConnConf::_validate();
}

NodeFileConnConf::NodeFileConnConf(const QString& path) : ConnConf(LVXConn::NODE_FILE)
{
    file_path = path;
}

ConnConfPtr NodeFileConnConf::clone() const
{
    return std::make_shared<NodeFileConnConf>(*this);
}

ConnConfValidation NodeFileConnConf::_validate() const
{
    if (file_path.trimmed().isEmpty())
        return invalid(K_FILE_PATH, QStringLiteral("Please select a file"));
    return ConnConf::_validate();
}

// ---------------------------------------------------------------- in memory

InMemoryConnConf::InMemoryConnConf(const DataFramePtr& frame, const QString& uuid) : ConnConf(LVXConn::IN_MEMORY)
{
    df = frame;
    ws_uuid = uuid;
}

QString InMemoryConnConf::friendly_desc() const
{
    return QStringLiteral("In-memory data");
}

QString InMemoryConnConf::friendly_long_desc() const
{
    // The worksheet is named only when ws_uuid is set; the sampling text is added either way.
    if (ws_uuid.isEmpty())
        return friendly_desc() + _sampling_desc();
    return QStringLiteral("In-memory data of worksheet %1").arg(ws_uuid) + _sampling_desc();
}

ConnConfPtr InMemoryConnConf::clone() const
{
    return std::make_shared<InMemoryConnConf>(*this);
}

ConnConfValidation InMemoryConnConf::_validate() const
{
    // JSON carries no frame, so a configuration rebuilt from it does not pass until `df` has been
    // set.
    if (!df)
        return invalid(QStringLiteral("df"), QStringLiteral("The in-memory data is not available"));
    return ConnConf::_validate();
}

bool InMemoryConnConf::_equals_extra(const ConnConf& o) const
{
    // Compares the frame handles and not the rows. The cast relies on operator== having matched
    // the classes beforehand.
    return df == static_cast<const InMemoryConnConf&>(o).df;
}

// ---------------------------------------------------------------- S3

namespace {
const QString K_AWS_REGION = QStringLiteral("aws_region");
const QString K_AWS_ACCESS_KEY_ID = QStringLiteral("aws_access_key_id");
const QString K_AWS_SECRET_ACCESS_KEY = QStringLiteral("aws_secret_access_key");
const QString K_AWS_SESSION_TOKEN = QStringLiteral("aws_session_token");
const QString K_S3_BUCKET = QStringLiteral("s3_bucket");
const QString K_S3_KEYS = QStringLiteral("s3_keys");
} // namespace

S3ConnConf::S3ConnConf(const QString& region, const QString& method, std::optional<int64_t> size,
                       const QString& access_key_id, const QString& secret_access_key,
                       const QString& session_token, const QString& bucket, const QStringList& keys)
    : ConnConf(LVXConn::S3)
{
    aws_region = region;
    sampling_method = method;
    sample_size = size;
    aws_access_key_id = access_key_id;
    aws_secret_access_key = secret_access_key;
    aws_session_token = session_token;
    s3_bucket = bucket;
    s3_keys = keys;
    file_path = s3_uri(bucket, keys.isEmpty() ? QString() : keys.front());
}

QString S3ConnConf::s3_uri(const QString& bucket, const QString& key)
{
    QString k = key;
    while (k.startsWith(QLatin1Char('/')))
        k.remove(0, 1);
    return QStringLiteral("s3://%1/%2").arg(bucket, k);
}

QString S3ConnConf::friendly_desc() const
{
    // Without keys the bucket stands in, and without a bucket the name of the kind. Keys
    // "a/x.csv", "a/y.csv" and "a/z.csv" give "x.csv (+2 more)".
    if (s3_keys.isEmpty())
        return s3_bucket.isEmpty() ? LVXConnNames::get_name(conn_type()) : s3_uri(s3_bucket, {});
    QString desc = last_path_part(s3_keys.front());
    if (s3_keys.size() > 1)
        desc += QStringLiteral(" (+%1 more)").arg(s3_keys.size() - 1);
    return desc;
}

QString S3ConnConf::friendly_long_desc() const
{
    QStringList uris;
    for (const QString& key : s3_keys)
        uris << s3_uri(s3_bucket, key);
    // Keeps the list from being empty, so the sampling text always follows some location. It is
    // added once, after the last URI.
    if (uris.isEmpty())
        uris << (s3_bucket.isEmpty() ? LVXConnNames::get_name(conn_type()) : s3_uri(s3_bucket, {}));
    return uris.join(QStringLiteral(", ")) + _sampling_desc();
}

ConnConfPtr S3ConnConf::clone() const
{
    return std::make_shared<S3ConnConf>(*this);
}

void S3ConnConf::_write_json(QJsonObject& obj, bool include_secrets) const
{
    ConnConf::_write_json(obj, include_secrets);
    obj.insert(K_AWS_REGION, JsonUtil::from_text(aws_region));
    obj.insert(K_AWS_ACCESS_KEY_ID, JsonUtil::from_text(aws_access_key_id));
    // Only the secret key and the session token count as secrets; the access key id is written in
    // both forms.
    if (include_secrets) {
        obj.insert(K_AWS_SECRET_ACCESS_KEY, JsonUtil::from_text(aws_secret_access_key));
        obj.insert(K_AWS_SESSION_TOKEN, JsonUtil::from_text(aws_session_token));
    }
    obj.insert(K_S3_BUCKET, JsonUtil::from_text(s3_bucket));
    obj.insert(K_S3_KEYS, JsonUtil::from_text_list(s3_keys));
}

// without_secrets passes JSON that lacks the secret key and the token, so their absence has to be
// accepted here. file_path comes from the base fields and is not worked out again from bucket and
// keys.
void S3ConnConf::_read_json(const QJsonObject& obj)
{
    ConnConf::_read_json(obj);
    aws_region = JsonUtil::to_text(obj.value(K_AWS_REGION), K_AWS_REGION);
    aws_access_key_id = JsonUtil::to_text(obj.value(K_AWS_ACCESS_KEY_ID), K_AWS_ACCESS_KEY_ID);
    aws_secret_access_key = JsonUtil::to_text(obj.value(K_AWS_SECRET_ACCESS_KEY), K_AWS_SECRET_ACCESS_KEY);
    aws_session_token = JsonUtil::to_text(obj.value(K_AWS_SESSION_TOKEN), K_AWS_SESSION_TOKEN);
    s3_bucket = JsonUtil::to_text(obj.value(K_S3_BUCKET), K_S3_BUCKET);
    s3_keys = JsonUtil::to_text_list(obj.value(K_S3_KEYS), K_S3_KEYS);
}

ConnConfValidation S3ConnConf::_validate() const
{
    // Only the bucket is required: a configuration without keys can pass.
    if (s3_bucket.trimmed().isEmpty())
        return invalid(K_S3_BUCKET, QStringLiteral("Please select a bucket"));
    return ConnConf::_validate();
}

// ---------------------------------------------------------------- factory

void ConnConfFactory::register_kind(LVXConn kind, Creator creator)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Replaces an earlier creator of the same kind, built-in ones included. Configurations already
    // made are not affected.
    r.creators[kind] = std::move(creator);
}

bool ConnConfFactory::is_registered(LVXConn kind)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.creators.count(kind) > 0;
}

ConnConfPtr ConnConfFactory::create(LVXConn kind)
{
    // The creator is copied under the lock but called after its release, so it may use the factory
    // itself without deadlocking, and a registration made meanwhile can't destroy it while it
    // runs.
    Creator creator;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        const auto it = r.creators.find(kind);
        if (it != r.creators.end())
            creator = it->second;
    }
    if (!creator)
        throw LVXException(QStringLiteral("Connection type %1 is not supported").arg(enum_name(kind)));
    ConnConfPtr conf = creator();
    // Catches a creator registered under the wrong kind, or one that returns null, before
    // from_json reads fields into the result.
    if (!conf || conf->conn_type() != kind)
        throw LVXException(QStringLiteral("The class registered for %1 makes another kind").arg(enum_name(kind)));
    return conf;
}

ConnConfPtr ConnConfFactory::create_or_get(const StepValue& value)
{
    if (value.is_null())
        return nullptr;
    // Hands out the recorded object itself and not a clone, so changes to it show in the recorded
    // value as well.
    if (const ConnConfPtr* conf = value.get_if<ConnConfPtr>())
        return *conf;
    if (const QString* text = value.get_if<QString>()) {
        if (text->trimmed().isEmpty())
            return nullptr;
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &err);
        // Text that is not a JSON object falls through to the exception below. An object with an
        // unknown "conn_type" fails inside from_json, with its own message.
        if (err.error == QJsonParseError::NoError && doc.isObject())
            return ConnConf::from_json(doc.object());
    }
    throw LVXException(QStringLiteral("The recorded value is not a connection configuration"));
}

} // namespace lumivorexcore
