#include "lumivorexcore/io/ReadSupport.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/JsonLayout.h"
#include "lumivorexcore/result/Err.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <algorithm>
#include <memory>

namespace lumivorexcore::file_read {

using duck::Connection;

namespace {

// Whether the file holds nothing but blanks.
bool blank_file(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    char buf[65536];
    qint64 got;
    while ((got = f.read(buf, sizeof buf)) > 0)
        for (qint64 i = 0; i < got; ++i)
            if (!QChar::isSpace(uint(static_cast<unsigned char>(buf[i]))))
                return false;
    return true;
}

// Deepest nesting of JSON arrays and objects that is read. DuckDB works out
// the structure of a file recursively: a few tens of thousands of levels
// overflow the stack. pandas' reader stops at about the same depth.
constexpr int MAX_JSON_DEPTH = 1000;

// A JSON source whose objects nest keys that differ only in case, which the
// engine's type detection refuses: its top-level values read as JSON, each
// column then typed from the kinds of JSON values it holds.
QString json_source_by_value_kinds(const QString& read_json_call)
{
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const QString raw = QStringLiteral("%1, maximum_depth=1)").arg(read_json_call.chopped(1));
    if (con->execute(QStringLiteral("DESCRIBE SELECT * FROM %1").arg(raw), &q).error)
        return {};
    QStringList names, kinds;
    for (int64_t r = 0; r < q.row_count(); ++r) {
        names << std::get<QString>(q.value(0, r));
        kinds << QStringLiteral("string_agg(DISTINCT json_type(%1), ',')").arg(Connection::quote_identifier(names.last()));
    }
    duck::QueryResult k;
    if (names.isEmpty()
        || con->execute(QStringLiteral("SELECT %1 FROM %2").arg(kinds.join(QStringLiteral(", ")), raw), &k).error
        || k.row_count() != 1)
        return {};
    QStringList exprs;
    for (int c = 0; c < names.size(); ++c) {
        const CellValue v = k.value(c, 0);
        QStringList seen = std::holds_alternative<QString>(v) ? std::get<QString>(v).split(QLatin1Char(',')) : QStringList();
        seen.removeAll(QStringLiteral("NULL"));
        const auto only = [&](std::initializer_list<const char*> allowed) {
            return std::all_of(seen.cbegin(), seen.cend(), [&](const QString& t) {
                return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return t == QLatin1String(a); });
            });
        };
        const QString id = Connection::quote_identifier(names[c]);
        QString e;
        if (seen.isEmpty())
            e = QStringLiteral("CAST(NULL AS DOUBLE)"); // as pandas makes a column of nulls
        else if (seen.contains(QStringLiteral("OBJECT")) || seen.contains(QStringLiteral("ARRAY")))
            e = id;
        else if (only({"BOOLEAN"}))
            e = QStringLiteral("CAST(%1 AS BOOLEAN)").arg(id);
        else if (only({"BIGINT", "UBIGINT"}))
            e = QStringLiteral("CAST(%1 AS BIGINT)").arg(id);
        else if (only({"BIGINT", "UBIGINT", "DOUBLE"}))
            e = QStringLiteral("CAST(%1 AS DOUBLE)").arg(id);
        else
            e = QStringLiteral("json_extract_string(%1, '$')").arg(id);
        exprs << QStringLiteral("%1 AS %2").arg(e, id);
    }
    return QStringLiteral("(SELECT %1 FROM %2)").arg(exprs.join(QStringLiteral(", ")), raw);
}

// The column names pandas gives: the engine renames top-level keys that
// differ only in case ("Name", "name_1"); pandas keeps them as written.
QStringList json_names(const QString& path, const QStringList& engine_names)
{
    bool renamed = false;
    for (int i = 0; i < engine_names.size() && !renamed; ++i)
        for (int j = 0; j < i && !renamed; ++j)
            renamed = engine_names[i].startsWith(engine_names[j] + QLatin1Char('_'), Qt::CaseInsensitive);
    if (!renamed)
        return {};
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > json::MAX_RESTRUCTURE_BYTES)
        return {};
    // The engine finds the columns on the first records it reads.
    const QStringList keys = json::record_keys(f.readAll(), 20480);
    return keys.size() == engine_names.size() ? keys : QStringList();
}

} // namespace

// JSON as pandas reads it: records (an array of objects, or one object a
// line) as they stand, the layouts pandas reads by column or position
// turned into records first; text that looks like a date stays text (DuckDB
// would make it a date), and nested objects and lists keep their JSON text.
// A folder named key=value is not a column.
Loaded load_json(const QString& path, const ReadSpec& spec)
{
    // DuckDB reads a blank file as no rows of a column "json".
    if (blank_file(path))
        throw UserError(empty_file_message(path));
    if (json::nests_deeper_than(path, MAX_JSON_DEPTH))
        throw UserError(QStringLiteral("Could not read the file '%1' as JSON: its arrays or objects are nested too "
                                       "deeply (more than %2 levels).")
                            .arg(QDir::toNativeSeparators(path), QString::number(MAX_JSON_DEPTH)));
    const QString suffix = QFileInfo(path).suffix().toLower();
    const bool one_a_line = suffix == QLatin1String("jsonl") || suffix == QLatin1String("ndjson");
    std::unique_ptr<QTemporaryFile> records;
    QString read_path = path, format = QStringLiteral("auto");
    if (!one_a_line && json::needs_restructure(path)) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            throw UserError(QStringLiteral("Could not read the file '%1': %2.")
                                .arg(QDir::toNativeSeparators(path), f.errorString()));
        const json::Restructured r = json::restructure(f.readAll());
        if (!r.error.isEmpty())
            throw UserError(
                QStringLiteral("Could not read the file '%1' as JSON: %2.").arg(QDir::toNativeSeparators(path), r.error));
        if (!r.lines.isNull()) {
            const QString dir = read_copy_folder();
            QDir().mkpath(dir);
            records = std::make_unique<QTemporaryFile>(dir + QStringLiteral("/json-XXXXXX.jsonl"));
            if (!records->open() || records->write(r.lines) != r.lines.size() || !records->flush())
                throw UserError(QStringLiteral("Could not read the file '%1': there is no room for a copy of its "
                                               "rows in '%2'.")
                                    .arg(QDir::toNativeSeparators(path), QDir::toNativeSeparators(dir)));
            records->close();
            read_path = records->fileName();
            format = QStringLiteral("newline_delimited");
        }
    }
    const DuckPath p(read_path);
    const QString call =
        QStringLiteral("read_json(%1, format=%2, hive_partitioning=false)").arg(p.literal(), qlit(format));
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult described = con->execute(QStringLiteral("DESCRIBE SELECT * FROM %1").arg(call), &q);
    if (described.error) {
        const QString why = described.details.value_or(described.msg);
        if (why.contains(QLatin1String("Duplicate name"))) {
            const QString by_kinds = json_source_by_value_kinds(call);
            if (!by_kinds.isEmpty()) {
                std::vector<duck::ColumnInfo> cols;
                QStringList engine_names;
                if (!con->describe(QStringLiteral("SELECT * FROM %1").arg(by_kinds), &cols).error)
                    for (const auto& c : cols)
                        engine_names << c.name;
                return load_with(by_kinds, path, spec, QStringLiteral("JSON"), json_names(read_path, engine_names));
            }
        }
        return load_with(call, path, spec, QStringLiteral("JSON")); // reports the error
    }
    static const QRegularExpression dated(QStringLiteral("^(DATE|TIME|TIMESTAMP)"));
    static const QRegularExpression nested(QStringLiteral("^(STRUCT|MAP|UNION)|\\]$"));
    // Whole numbers of both signs are detected as HUGEINT (negative ones are
    // BIGINT, positive ones UBIGINT to the engine): they are int64, as in
    // pandas, unless one is beyond it.
    QStringList columns, huge_columns, engine_names;
    bool changed = false, narrowed = false;
    for (int64_t r = 0; r < q.row_count(); ++r) {
        const QString name = std::get<QString>(q.value(0, r));
        QString type = std::get<QString>(q.value(1, r));
        QString huge_type = type;
        if (type.contains(dated)) {
            type = huge_type = QStringLiteral("VARCHAR");
            changed = true;
        } else if (type.contains(nested)) {
            type = huge_type = QStringLiteral("JSON");
            changed = true;
        } else if (type == QLatin1String("HUGEINT")) {
            type = QStringLiteral("BIGINT");
            changed = narrowed = true;
        }
        columns << QStringLiteral("%1: %2").arg(qlit(name), qlit(type));
        huge_columns << QStringLiteral("%1: %2").arg(qlit(name), qlit(huge_type));
        engine_names << name;
    }
    // A column of nulls alone is JSON to the engine, float64 to pandas.
    QStringList counts;
    QList<int> json_columns;
    for (int c = 0; c < engine_names.size(); ++c)
        if (columns[c].endsWith(QLatin1String(": 'JSON'")) && std::get<QString>(q.value(1, c)) == QLatin1String("JSON")) {
            counts << QStringLiteral("count(%1)").arg(Connection::quote_identifier(engine_names[c]));
            json_columns << c;
        }
    duck::QueryResult n;
    if (!counts.isEmpty()
        && !con->execute(QStringLiteral("SELECT %1 FROM %2").arg(counts.join(QStringLiteral(", ")), call), &n).error
        && n.row_count() == 1)
        for (int i = 0; i < json_columns.size(); ++i)
            if (n.value(i, 0) == CellValue(int64_t(0))) {
                const int c = json_columns[i];
                columns[c] = huge_columns[c] = QStringLiteral("%1: 'DOUBLE'").arg(qlit(engine_names[c]));
                changed = true;
            }
    const QStringList names = json_names(read_path, engine_names);
    // Renamed columns cannot be named in `columns`: type them from their values.
    if (changed && !names.isEmpty())
        if (const QString by_kinds = json_source_by_value_kinds(call); !by_kinds.isEmpty())
            return load_with(by_kinds, path, spec, QStringLiteral("JSON"), names);
    if (!changed)
        return load_with(call, path, spec, QStringLiteral("JSON"), names);
    const auto with_types = [&](const QStringList& types) {
        return QStringLiteral("%1, columns={%2})").arg(call.chopped(1), types.join(QStringLiteral(", ")));
    };
    if (narrowed) {
        try {
            return load_with(with_types(columns), path, spec, QStringLiteral("JSON"), names);
        } catch (const UserError&) {
            // A whole number beyond int64: the column stays as detected.
        }
    }
    return load_with(with_types(huge_columns), path, spec, QStringLiteral("JSON"), names);
}

} // namespace lumivorexcore::file_read
