#pragma once
// Kinds of data connection and of processing engine, with their display
// names, icons and the sampling methods a connection reads with.
#include "lumivorexcore/util/EnumText.h"

#include <QMetaType>
#include <QString>
#include <optional>

namespace lumivorexcore {

// Connection kinds, in the order in which lists of kinds show them.
enum class LVXConn {
    IN_MEMORY,
    LOCAL_FILE,
    NODE_FILE,
    S3,
    REDSHIFT,
    SNOWFLAKE,
    POSTGRESQL,
    MYSQL,
    SQLITE,
    ATHENA,
    HIVE_HADOOP,
    MSSQL,
    ORACLE,
    ELASTIC_SEARCH,
    AWS_ELASTIC_SEARCH,
    CUSTOM_DB,
};

// Data is read in the workbench itself (no cloud node needed).
bool is_read_in_workbench(LVXConn kind);

struct LVXConnNames {
    // Display text of a kind, e.g. "Local File".
    static QString get_name(LVXConn kind);
};

struct LVXConnIcons {
    // Resource path of the kind's icon (":/rc/img/...").
    static QString get_icon_path(LVXConn kind);
};

// Processing engines of a cloud node.
enum class LVXEng {
    PANDAS,
    DASK,
    RAPIDS,
    RAPIDS_MULTI,
    SPARK,
};

// The text shown to the user for an engine: "Pandas", "DASK", "RAPIDS",
// "RAPIDS+DASK", "Spark".
QString lvx_eng_text(LVXEng eng);

// How rows are picked from a source. Texts arrive as "ALL", "All", "all"...:
// they are compared without regard to case.
enum class SamplingMethod {
    ALL,
    TOP,
    RANDOM,
    BOTTOM,
};

// The method a text names, ignoring case and surrounding blanks; nothing for
// an empty or unknown text.
std::optional<SamplingMethod> parse_sampling_method(const QString& text);
// "All", "Top", "Random" or "Bottom": the spelling of the sampling widgets.
QString sampling_method_title(SamplingMethod method);

template <>
struct EnumTable<LVXConn> {
    static const char* type_name() { return "LVXConn"; }
    static const std::vector<std::pair<LVXConn, const char*>>& entries();
};

template <>
struct EnumTable<LVXEng> {
    static const char* type_name() { return "LVXEng"; }
    static const std::vector<std::pair<LVXEng, const char*>>& entries();
};

template <>
struct EnumTable<SamplingMethod> {
    static const char* type_name() { return "SamplingMethod"; }
    static const std::vector<std::pair<SamplingMethod, const char*>>& entries();
};

} // namespace lumivorexcore

Q_DECLARE_METATYPE(lumivorexcore::LVXConn)
Q_DECLARE_METATYPE(lumivorexcore::LVXEng)
Q_DECLARE_METATYPE(lumivorexcore::SamplingMethod)
