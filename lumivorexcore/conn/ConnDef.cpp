/*
 * Turns connection kinds, engines and sampling methods into text, and supplies the tables for
 * turning text back into them. The entries() tables hold the exact names used in JSON, while the
 * switch functions give display titles and icon paths, which may change without touching stored
 * data. A new enumerator needs a line in its table and in each switch that covers its enum.
 */
#include "lumivorexcore/conn/ConnDef.h"

namespace lumivorexcore {

// These names are what "conn_type" holds in JSON, so renaming one makes configurations stored
// earlier fail to load. The connection factory also walks this table to find the relational kinds,
// so one missing here gets no creator by that route.
const std::vector<std::pair<LVXConn, const char*>>& EnumTable<LVXConn>::entries()
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // returned reference.
    static const std::vector<std::pair<LVXConn, const char*>> table{
        {LVXConn::IN_MEMORY, "IN_MEMORY"},
        {LVXConn::LOCAL_FILE, "LOCAL_FILE"},
        {LVXConn::NODE_FILE, "NODE_FILE"},
        {LVXConn::S3, "S3"},
        {LVXConn::REDSHIFT, "REDSHIFT"},
        {LVXConn::SNOWFLAKE, "SNOWFLAKE"},
        {LVXConn::POSTGRESQL, "POSTGRESQL"},
        {LVXConn::MYSQL, "MYSQL"},
        {LVXConn::SQLITE, "SQLITE"},
        {LVXConn::ATHENA, "ATHENA"},
        {LVXConn::HIVE_HADOOP, "HIVE_HADOOP"},
        {LVXConn::MSSQL, "MSSQL"},
        {LVXConn::ORACLE, "ORACLE"},
        {LVXConn::ELASTIC_SEARCH, "ELASTIC_SEARCH"},
        {LVXConn::AWS_ELASTIC_SEARCH, "AWS_ELASTIC_SEARCH"},
        {LVXConn::CUSTOM_DB, "CUSTOM_DB"},
    };
    return table;
}

// These names are stored as "eng_type" and looked up again by EngConf::from_json; the display
// texts come from lvx_eng_text.
const std::vector<std::pair<LVXEng, const char*>>& EnumTable<LVXEng>::entries()
{
    static const std::vector<std::pair<LVXEng, const char*>> table{
        {LVXEng::PANDAS, "PANDAS"},
        {LVXEng::DASK, "DASK"},
        {LVXEng::RAPIDS, "RAPIDS"},
        {LVXEng::RAPIDS_MULTI, "RAPIDS_MULTI"},
        {LVXEng::SPARK, "SPARK"},
    };
    return table;
}

const std::vector<std::pair<SamplingMethod, const char*>>& EnumTable<SamplingMethod>::entries()
{
    static const std::vector<std::pair<SamplingMethod, const char*>> table{
        {SamplingMethod::ALL, "ALL"},
        {SamplingMethod::TOP, "TOP"},
        {SamplingMethod::RANDOM, "RANDOM"},
        {SamplingMethod::BOTTOM, "BOTTOM"},
    };
    return table;
}

bool is_read_in_workbench(LVXConn kind)
{
    // A kind not listed here counts as needing a node, and that includes NODE_FILE, although it is
    // a file too.
    return kind == LVXConn::IN_MEMORY || kind == LVXConn::LOCAL_FILE;
}

QString LVXConnNames::get_name(LVXConn kind)
{
    // There is no default label, so a compiler that checks enum switches can warn when a new kind
    // has no case. A value outside the enum gets the empty text after the switch.
    switch (kind) {
    case LVXConn::IN_MEMORY: return QStringLiteral("In Memory");
    case LVXConn::LOCAL_FILE: return QStringLiteral("Local File");
    case LVXConn::NODE_FILE: return QStringLiteral("Cloud Node File");
    case LVXConn::S3: return QStringLiteral("AWS S3");
    case LVXConn::REDSHIFT: return QStringLiteral("Amazon Redshift");
    case LVXConn::SNOWFLAKE: return QStringLiteral("Snowflake");
    case LVXConn::POSTGRESQL: return QStringLiteral("PostgreSQL");
    case LVXConn::MYSQL: return QStringLiteral("MySQL");
    case LVXConn::SQLITE: return QStringLiteral("SQLite");
    case LVXConn::ATHENA: return QStringLiteral("Amazon Athena");
    case LVXConn::HIVE_HADOOP: return QStringLiteral("Hive (Hadoop)");
    case LVXConn::MSSQL: return QStringLiteral("Microsoft SQL Server");
    case LVXConn::ORACLE: return QStringLiteral("Oracle");
    case LVXConn::ELASTIC_SEARCH: return QStringLiteral("Elasticsearch");
    case LVXConn::AWS_ELASTIC_SEARCH: return QStringLiteral("AWS Elasticsearch");
    case LVXConn::CUSTOM_DB: return QStringLiteral("Custom Database");
    }
    return {};
}

QString LVXConnIcons::get_icon_path(LVXConn kind)
{
    switch (kind) {
    case LVXConn::IN_MEMORY: return QStringLiteral(":/rc/img/mini/table_black.png");
    case LVXConn::LOCAL_FILE: return QStringLiteral(":/rc/img/mini/folder.png");
    case LVXConn::NODE_FILE: return QStringLiteral(":/rc/img/toolbar/cloud.png");
    case LVXConn::S3: return QStringLiteral(":/rc/img/toolbar/upload.png");
    // Kinds can share a picture through stacked labels: the nine from REDSHIFT to ORACLE below all
    // use one.
    case LVXConn::ELASTIC_SEARCH:
    case LVXConn::AWS_ELASTIC_SEARCH: return QStringLiteral(":/rc/img/toolbar/filter.png");
    case LVXConn::CUSTOM_DB: return QStringLiteral(":/rc/img/toolbar/settings.png");
    case LVXConn::REDSHIFT:
    case LVXConn::SNOWFLAKE:
    case LVXConn::POSTGRESQL:
    case LVXConn::MYSQL:
    case LVXConn::SQLITE:
    case LVXConn::ATHENA:
    case LVXConn::HIVE_HADOOP:
    case LVXConn::MSSQL:
    case LVXConn::ORACLE: return QStringLiteral(":/rc/img/toolbar/data_lake.png");
    }
    return {};
}

QString lvx_eng_text(LVXEng eng)
{
    switch (eng) {
    case LVXEng::PANDAS: return QStringLiteral("Pandas");
    case LVXEng::DASK: return QStringLiteral("Dask");
    case LVXEng::RAPIDS: return QStringLiteral("RAPIDS");
    // This text differs from the table name "RAPIDS_MULTI", so it can't be used to look the engine
    // up again.
    case LVXEng::RAPIDS_MULTI: return QStringLiteral("RAPIDS+Dask");
    case LVXEng::SPARK: return QStringLiteral("Spark");
    }
    return {};
}

std::optional<SamplingMethod> parse_sampling_method(const QString& text)
{
    // " top " gives TOP and "tops" gives nothing. An empty text also gives nothing, which ConnConf
    // treats as no sampling set.
    return enum_from_name<SamplingMethod>(text.trimmed(), Qt::CaseInsensitive);
}

// These titles can be read back by parse_sampling_method, because they differ from the table names
// only in letter case.
QString sampling_method_title(SamplingMethod method)
{
    switch (method) {
    case SamplingMethod::ALL: return QStringLiteral("All");
    case SamplingMethod::TOP: return QStringLiteral("Top");
    case SamplingMethod::RANDOM: return QStringLiteral("Random");
    case SamplingMethod::BOTTOM: return QStringLiteral("Bottom");
    }
    return {};
}

} // namespace lumivorexcore
