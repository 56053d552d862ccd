#include "lumivorexcore/conn/RelationalConnConf.h"

#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/JsonUtil.h"

#include <QRegularExpression>
#include <QUrl>

namespace lumivorexcore {

namespace {

const QString K_SQL_QUERY = QStringLiteral("sql_query");
const QString K_TARGET_TABLE_NAME = QStringLiteral("target_table_name");
const QString K_UI_MAP = QStringLiteral("ui_map");

ConnFieldDesc field(const QString& name, const QString& visible_name, bool required, const QString& default_value = {},
                    const QString& tip = {}, bool password = false)
{
    UIMap m;
    m.visible_name = visible_name;
    m.is_required = required;
    m.default_value = default_value;
    m.tip = tip;
    m.is_password = password;
    m.auto_display = true;
    ConnFieldDesc d;
    d.name = name;
    d.metadata[K_UI_MAP] = QVariant::fromValue(m);
    return d;
}

// The usual fields of a server reached by host and port.
std::vector<ConnFieldDesc> server_fields(const QString& default_port, const QString& database_tip)
{
    return {
        field(QStringLiteral("host"), QStringLiteral("Host"), true, QStringLiteral("localhost"),
              QStringLiteral("Host name or IP address of the server")),
        field(QStringLiteral("port"), QStringLiteral("Port"), false, default_port),
        field(QStringLiteral("database"), QStringLiteral("Database"), true, QString(), database_tip),
        field(QStringLiteral("user"), QStringLiteral("User"), true),
        field(QStringLiteral("password"), QStringLiteral("Password"), false, QString(), QString(), true),
    };
}

const UIMap* ui_map_of(const ConnFieldDesc& d)
{
    const auto it = d.metadata.find(K_UI_MAP);
    if (it == d.metadata.end() || !it->second.canConvert<UIMap>())
        return nullptr;
    return static_cast<const UIMap*>(it->second.constData());
}

bool is_password_field(const ConnFieldDesc& d)
{
    const UIMap* m = ui_map_of(d);
    return m && m->is_password;
}

ConnConfValidation invalid(const QString& name, const QString& error) { return ConnConfValidation{name, error}; }

} // namespace

// ---------------------------------------------------------------- base

bool RelationalConnConf::is_relational(LVXConn kind)
{
    switch (kind) {
    case LVXConn::SQLITE:
    case LVXConn::MYSQL:
    case LVXConn::POSTGRESQL:
    case LVXConn::REDSHIFT:
    case LVXConn::SNOWFLAKE:
    case LVXConn::MSSQL:
    case LVXConn::ORACLE:
    case LVXConn::HIVE_HADOOP:
    case LVXConn::ATHENA:
    case LVXConn::ELASTIC_SEARCH:
    case LVXConn::AWS_ELASTIC_SEARCH:
    case LVXConn::CUSTOM_DB: return true;
    default: return false;
    }
}

QString RelationalConnConf::value(const QString& field_name) const
{
    const auto it = _values.find(field_name);
    return it == _values.end() ? QString() : it->second;
}

void RelationalConnConf::set_value(const QString& field_name, const QString& text)
{
    for (const ConnFieldDesc& d : fields()) {
        if (d.name == field_name) {
            _values[field_name] = text;
            return;
        }
    }
    throw LVXException(QStringLiteral("%1 has no field '%2'").arg(LVXConnNames::get_name(conn_type()), field_name));
}

QString RelationalConnConf::friendly_desc() const
{
    if (!target_table_name.isEmpty())
        return target_table_name;
    const QString db = value(QStringLiteral("database"));
    return db.isEmpty() ? LVXConnNames::get_name(conn_type()) : db;
}

QString RelationalConnConf::friendly_long_desc() const
{
    QString where = LVXConnNames::get_name(conn_type());
    const QString host = value(QStringLiteral("host"));
    const QString db = value(QStringLiteral("database"));
    if (!host.isEmpty())
        where += QStringLiteral(" ") + host;
    if (!db.isEmpty())
        where += QStringLiteral("/") + db;
    if (!target_table_name.isEmpty())
        where += QStringLiteral(" table ") + target_table_name;
    return where + _sampling_desc();
}

QString RelationalConnConf::review_text() const
{
    QStringList lines{LVXConnNames::get_name(conn_type())};
    static const QRegularExpression odbc_password(QStringLiteral("((?:^|;)\\s*(?:PWD|PASSWORD)\\s*=\\s*)(\\{[^}]*\\}|[^;]*)"),
                                                  QRegularExpression::CaseInsensitiveOption);
    for (const ConnFieldDesc& d : fields()) {
        QString text = value(d.name);
        if (is_password_field(d) || text.trimmed().isEmpty())
            continue;
        if (d.name == QLatin1String("odbc_connection_string"))
            text.replace(odbc_password, QStringLiteral("\\1***"));
        const UIMap* m = ui_map_of(d);
        lines << QStringLiteral("%1: %2").arg(m && !m->visible_name.isEmpty() ? m->visible_name : d.name, text);
    }
    if (!sql_query.trimmed().isEmpty())
        lines << QStringLiteral("Query: ") + sql_query;
    return lines.join(QLatin1Char('\n'));
}

void RelationalConnConf::_write_json(QJsonObject& obj, bool include_secrets) const
{
    ConnConf::_write_json(obj, include_secrets);
    obj.insert(K_SQL_QUERY, JsonUtil::from_text(sql_query));
    obj.insert(K_TARGET_TABLE_NAME, JsonUtil::from_text(target_table_name));
    for (const ConnFieldDesc& d : fields()) {
        if (!include_secrets && is_password_field(d))
            continue;
        obj.insert(d.name, JsonUtil::from_text(value(d.name)));
    }
}

void RelationalConnConf::_read_json(const QJsonObject& obj)
{
    ConnConf::_read_json(obj);
    sql_query = JsonUtil::to_text(obj.value(K_SQL_QUERY), K_SQL_QUERY);
    target_table_name = JsonUtil::to_text(obj.value(K_TARGET_TABLE_NAME), K_TARGET_TABLE_NAME);
    _values.clear();
    for (const ConnFieldDesc& d : fields()) {
        const QString text = JsonUtil::to_text(obj.value(d.name), d.name);
        if (!text.isEmpty())
            _values[d.name] = text;
    }
}

ConnConfValidation RelationalConnConf::_validate() const
{
    for (const ConnFieldDesc& d : fields()) {
        const UIMap* m = ui_map_of(d);
        const QString text = value(d.name);
        if (m && m->is_required && text.trimmed().isEmpty())
            return invalid(d.name, QStringLiteral("A value is required"));
        if (d.name == QLatin1String("port") && !text.trimmed().isEmpty()) {
            bool ok = false;
            const int port = text.trimmed().toInt(&ok);
            if (!ok || port < 1 || port > 65535)
                return invalid(d.name, QStringLiteral("'%1' is not a port number (1 to 65535)").arg(text));
        }
        if (d.name == QLatin1String("url") && !text.trimmed().isEmpty()) {
            const QUrl url(text.trimmed(), QUrl::StrictMode);
            if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
                || url.host().isEmpty())
                return invalid(d.name, QStringLiteral("'%1' is not an http or https address").arg(text));
        }
    }
    return ConnConf::_validate();
}

// ---------------------------------------------------------------- class handle

ConnConfClass::ConnConfClass(LVXConn kind, std::function<RelationalConnConfPtr()> make)
    : _kind(kind), _make(std::move(make))
{
}

const std::vector<ConnFieldDesc>& ConnConfClass::fields() const
{
    static const std::vector<ConnFieldDesc> none;
    if (!_make)
        return none;
    // The descriptions are static per class: a temporary instance gives them.
    return _make()->fields();
}

RelationalConnConfPtr ConnConfClass::operator()(bool bypass_validation, const QString& sql_query,
                                                 const ConnFieldValues& values) const
{
    if (!_make)
        throw LVXException(QStringLiteral("No configuration class"));
    RelationalConnConfPtr conf = _make();
    conf->sql_query = sql_query;
    for (const auto& [name, text] : values)
        conf->set_value(name, text);
    if (!bypass_validation) {
        const ConnConfValidation v = conf->validate(false);
        if (!v.is_valid())
            throw UserError(QStringLiteral("%1: %2").arg(v.field_name, v.error));
    }
    return conf;
}

#define LVX_DEFINE_KIND(Class, Kind)                                                         \
    Class::Class() : RelationalConnConf(LVXConn::Kind) {}                                    \
    ConnConfPtr Class::clone() const { return std::make_shared<Class>(*this); }             \
    const std::vector<ConnFieldDesc>& Class::fields() const                                  \
    {                                                                                        \
        static const std::vector<ConnFieldDesc> f = Class##_fields();                        \
        return f;                                                                            \
    }

namespace {

std::vector<ConnFieldDesc> SqLiteConnConf_fields()
{
    return {field(QStringLiteral("db_path"), QStringLiteral("Database File"), true, QString(),
                  QStringLiteral("Path of the SQLite file on the cloud node"))};
}
std::vector<ConnFieldDesc> MYSQLConnConf_fields() { return server_fields(QStringLiteral("3306"), QString()); }
std::vector<ConnFieldDesc> PostgreSQLConnConf_fields() { return server_fields(QStringLiteral("5432"), QString()); }
std::vector<ConnFieldDesc> RedshiftConnConf_fields()
{
    std::vector<ConnFieldDesc> f = server_fields(QStringLiteral("5439"), QStringLiteral("dev"));
    f[0] = field(QStringLiteral("host"), QStringLiteral("Host"), true, QString(),
                 QStringLiteral("cluster.xxxx.region.redshift.amazonaws.com"));
    return f;
}
std::vector<ConnFieldDesc> SnowflakeConnConf_fields()
{
    return {
        field(QStringLiteral("account"), QStringLiteral("Account"), true, QString(), QStringLiteral("xy12345.us-east-1")),
        field(QStringLiteral("user"), QStringLiteral("User"), true),
        field(QStringLiteral("password"), QStringLiteral("Password"), true, QString(), QString(), true),
        field(QStringLiteral("warehouse"), QStringLiteral("Warehouse"), false),
        field(QStringLiteral("database"), QStringLiteral("Database"), true),
        field(QStringLiteral("schema"), QStringLiteral("Schema"), false, QStringLiteral("PUBLIC")),
        field(QStringLiteral("role"), QStringLiteral("Role"), false),
    };
}
std::vector<ConnFieldDesc> MSSQLConnConf_fields() { return server_fields(QStringLiteral("1433"), QString()); }
std::vector<ConnFieldDesc> OracleConnConf_fields()
{
    std::vector<ConnFieldDesc> f = server_fields(QStringLiteral("1521"), QString());
    f[2] = field(QStringLiteral("service_name"), QStringLiteral("Service Name"), true, QString(),
                 QStringLiteral("ORCLPDB1"));
    return f;
}
std::vector<ConnFieldDesc> HiveHadoopConnConf_fields()
{
    return {
        field(QStringLiteral("host"), QStringLiteral("Host"), true, QStringLiteral("localhost")),
        field(QStringLiteral("port"), QStringLiteral("Port"), false, QStringLiteral("10000")),
        field(QStringLiteral("database"), QStringLiteral("Database"), false, QStringLiteral("default")),
        field(QStringLiteral("user"), QStringLiteral("User"), false),
        field(QStringLiteral("password"), QStringLiteral("Password"), false, QString(), QString(), true),
    };
}
std::vector<ConnFieldDesc> AthenaConnConf_fields()
{
    return {
        field(QStringLiteral("aws_region"), QStringLiteral("AWS Region"), true, QStringLiteral("us-east-1")),
        field(QStringLiteral("s3_staging_dir"), QStringLiteral("S3 Staging Directory"), true, QString(),
              QStringLiteral("s3://bucket/athena-results/")),
        field(QStringLiteral("database"), QStringLiteral("Database"), true, QStringLiteral("default")),
        field(QStringLiteral("work_group"), QStringLiteral("Work Group"), false, QStringLiteral("primary")),
        field(QStringLiteral("aws_access_key_id"), QStringLiteral("Access Key ID"), false),
        field(QStringLiteral("aws_secret_access_key"), QStringLiteral("Secret Access Key"), false, QString(), QString(),
              true),
    };
}
std::vector<ConnFieldDesc> ElasticSearchConnConf_fields()
{
    return {
        field(QStringLiteral("url"), QStringLiteral("URL"), true, QStringLiteral("http://localhost:9200")),
        field(QStringLiteral("user"), QStringLiteral("User"), false),
        field(QStringLiteral("password"), QStringLiteral("Password"), false, QString(), QString(), true),
    };
}
std::vector<ConnFieldDesc> AWSElasticSearchConnConf_fields()
{
    return {
        field(QStringLiteral("url"), QStringLiteral("Domain Endpoint"), true, QString(),
              QStringLiteral("https://search-domain-xxxx.region.es.amazonaws.com")),
        field(QStringLiteral("user"), QStringLiteral("Master User"), false),
        field(QStringLiteral("password"), QStringLiteral("Master Password"), false, QString(), QString(), true),
    };
}
std::vector<ConnFieldDesc> CustomDBConnConf_fields()
{
    return {
        field(QStringLiteral("odbc_connection_string"), QStringLiteral("ODBC Connection String"), true, QString(),
              QStringLiteral("DRIVER={...};SERVER=...;DATABASE=...")),
        field(QStringLiteral("user"), QStringLiteral("User"), false),
        field(QStringLiteral("password"), QStringLiteral("Password"), false, QString(), QString(), true),
    };
}

} // namespace

LVX_DEFINE_KIND(SqLiteConnConf, SQLITE)
LVX_DEFINE_KIND(MYSQLConnConf, MYSQL)
LVX_DEFINE_KIND(PostgreSQLConnConf, POSTGRESQL)
LVX_DEFINE_KIND(RedshiftConnConf, REDSHIFT)
LVX_DEFINE_KIND(SnowflakeConnConf, SNOWFLAKE)
LVX_DEFINE_KIND(MSSQLConnConf, MSSQL)
LVX_DEFINE_KIND(OracleConnConf, ORACLE)
LVX_DEFINE_KIND(HiveHadoopConnConf, HIVE_HADOOP)
LVX_DEFINE_KIND(AthenaConnConf, ATHENA)
LVX_DEFINE_KIND(ElasticSearchConnConf, ELASTIC_SEARCH)
LVX_DEFINE_KIND(AWSElasticSearchConnConf, AWS_ELASTIC_SEARCH)
LVX_DEFINE_KIND(CustomDBConnConf, CUSTOM_DB)

#undef LVX_DEFINE_KIND

ConnConfClass ConnConfClass::of(LVXConn kind)
{
    switch (kind) {
    case LVXConn::SQLITE: return {kind, [] { return std::make_shared<SqLiteConnConf>(); }};
    case LVXConn::MYSQL: return {kind, [] { return std::make_shared<MYSQLConnConf>(); }};
    case LVXConn::POSTGRESQL: return {kind, [] { return std::make_shared<PostgreSQLConnConf>(); }};
    case LVXConn::REDSHIFT: return {kind, [] { return std::make_shared<RedshiftConnConf>(); }};
    case LVXConn::SNOWFLAKE: return {kind, [] { return std::make_shared<SnowflakeConnConf>(); }};
    case LVXConn::MSSQL: return {kind, [] { return std::make_shared<MSSQLConnConf>(); }};
    case LVXConn::ORACLE: return {kind, [] { return std::make_shared<OracleConnConf>(); }};
    case LVXConn::HIVE_HADOOP: return {kind, [] { return std::make_shared<HiveHadoopConnConf>(); }};
    case LVXConn::ATHENA: return {kind, [] { return std::make_shared<AthenaConnConf>(); }};
    case LVXConn::ELASTIC_SEARCH: return {kind, [] { return std::make_shared<ElasticSearchConnConf>(); }};
    case LVXConn::AWS_ELASTIC_SEARCH: return {kind, [] { return std::make_shared<AWSElasticSearchConnConf>(); }};
    case LVXConn::CUSTOM_DB: return {kind, [] { return std::make_shared<CustomDBConnConf>(); }};
    default: break;
    }
    throw LVXException(QStringLiteral("%1 is not a relational connection type").arg(enum_name(kind)));
}

} // namespace lumivorexcore
