#include "lumivorexcore/io/ReadSupport.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/JsonKinds.h"
#include "lumivorexcore/io/JsonLayout.h"
#include "lumivorexcore/io/JsonWide.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/NumberUtil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTextCodec>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>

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

// A JSON value as pandas gives it, as text: a string without its quotes,
// true and false as Python writes them, null missing; numbers, objects and
// lists as their JSON text.
QString scalar_text(const QString& id)
{
    return QStringLiteral("CASE json_type(%1) WHEN 'VARCHAR' THEN json_extract_string(%1, '$') "
                          "WHEN 'BOOLEAN' THEN CASE WHEN CAST(%1 AS VARCHAR) = 'true' THEN 'True' ELSE 'False' END "
                          "WHEN 'NULL' THEN NULL ELSE CAST(%1 AS VARCHAR) END")
        .arg(id);
}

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
        const QString id = Connection::quote_identifier(names[c]);
        const QString dtype = json_kinds::dtype_of(seen);
        QString e;
        if (seen.isEmpty())
            e = QStringLiteral("CAST(NULL AS DOUBLE)"); // as pandas makes a column of nulls
        else if (dtype == QLatin1String("bool"))
            e = QStringLiteral("CAST(%1 AS BOOLEAN)").arg(id);
        else if (dtype == QLatin1String("int64"))
            e = QStringLiteral("CAST(%1 AS BIGINT)").arg(id);
        else if (dtype == QLatin1String("float64"))
            e = QStringLiteral("CAST(%1 AS DOUBLE)").arg(id);
        else
            e = scalar_text(id);
        exprs << QStringLiteral("%1 AS %2").arg(e, id);
    }
    return QStringLiteral("(SELECT %1 FROM %2)").arg(exprs.join(QStringLiteral(", ")), raw);
}

// The column names pandas gives: the engine renames top-level keys that
// differ only in case ("Name", "name_1"); pandas keeps them as written.
QStringList json_names(const QString& path, const QStringList& engine_names)
{
    // A renamed column is named as an earlier one, "_" and more.
    QHash<QString, int> first;
    for (int i = 0; i < engine_names.size(); ++i) {
        const QString folded = engine_names[i].toCaseFolded();
        if (!first.contains(folded))
            first.insert(folded, i);
    }
    bool renamed = false;
    for (int i = 0; i < engine_names.size() && !renamed; ++i) {
        const QString folded = engine_names[i].toCaseFolded();
        for (int at = folded.indexOf(QLatin1Char('_')); at >= 0 && !renamed;
             at = folded.indexOf(QLatin1Char('_'), at + 1)) {
            const auto it = first.constFind(folded.left(at));
            renamed = it != first.constEnd() && *it < i;
        }
    }
    if (!renamed)
        return {};
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > json::MAX_RESTRUCTURE_BYTES)
        return {};
    // The engine finds the columns on the first records it reads.
    const QStringList keys = json::record_keys(f.readAll(), 20480);
    return keys.size() == engine_names.size() ? keys : QStringList();
}

// Rows times columns a layout read by column or position may make: the
// engine holds every cell of the frame, missing ones included.
constexpr int64_t MAX_JSON_CELLS = 100'000'000;

// A new read copy for a file's rows, open for writing; removed with the
// object. Null when none can be made.
std::unique_ptr<QTemporaryFile> records_file()
{
    try {
        auto f = read_copy(QStringLiteral("json-XXXXXX.jsonl"));
        return f->open() ? std::move(f) : nullptr;
    } catch (const LVXException&) {
        return nullptr;
    }
}

[[noreturn]] void refuse(const QString& path, const QString& why)
{
    throw UserError(QStringLiteral("Could not read the file '%1' as JSON: %2.").arg(QDir::toNativeSeparators(path), why));
}

// The line of byte `at` of the file (1 for the first).
int64_t line_of(const QString& path, qint64 at)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 1;
    int64_t line = 1;
    char buf[65536];
    for (qint64 done = 0; done < at;) {
        const qint64 got = f.read(buf, std::min<qint64>(sizeof buf, at - done));
        if (got <= 0)
            break;
        line += std::count(buf, buf + got, '\n');
        done += got;
    }
    return line;
}

// The file's first word when the file does not begin as a JSON value does
// (the first name of a tab-separated file), else empty.
QString non_json_start(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QByteArray head = f.read(4096);
    if (head.startsWith("\xEF\xBB\xBF"))
        head.remove(0, 3);
    int i = 0;
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n'))
        ++i;
    if (i >= head.size())
        return {};
    const char c = head[i];
    if (c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9'))
        return {};
    for (const char* literal : {"true", "false", "null"}) {
        const int end = i + int(qstrlen(literal));
        if (head.mid(i).startsWith(literal)
            && (end >= head.size() || !(std::isalnum(static_cast<unsigned char>(head[end])) || head[end] == '_')))
            return {};
    }
    int end = i;
    while (end < head.size() && end - i < 40 && !std::isspace(static_cast<unsigned char>(head[end])))
        ++end;
    // Bytes that are not text are left to the checks that say so.
    const QByteArray word = head.mid(i, end - i);
    const QString text = QString::fromUtf8(word);
    if (text.contains(QChar::ReplacementCharacter)
        || std::any_of(word.begin(), word.end(), [](char b) { return static_cast<unsigned char>(b) < 0x20; }))
        return {};
    return text;
}

// How a JSON file's text is written: UTF-8 (with or without a byte-order
// mark) or UTF-16 of either byte order, told by its mark or, without one,
// by the NUL beside its first character (JSON begins with ASCII).
enum class TextForm { Utf8, Utf8Mark, Utf16Le, Utf16Be };

TextForm text_form(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return TextForm::Utf8;
    const QByteArray head = f.read(4);
    if (head.startsWith("\xEF\xBB\xBF"))
        return TextForm::Utf8Mark;
    if (head.size() < 2)
        return TextForm::Utf8;
    if (head.startsWith("\xFF\xFE"))
        return TextForm::Utf16Le;
    if (head.startsWith("\xFE\xFF"))
        return TextForm::Utf16Be;
    if (head[0] != 0 && head[1] == 0)
        return TextForm::Utf16Le;
    if (head[0] == 0 && head[1] != 0)
        return TextForm::Utf16Be;
    return TextForm::Utf8;
}

// A read copy of the file as UTF-8 without a byte-order mark, for a file
// of another form; null for UTF-8 without a mark. Throws UserError naming
// `path` when the copy cannot be written.
std::unique_ptr<QTemporaryFile> as_plain_utf8(const QString& path, TextForm form)
{
    if (form == TextForm::Utf8)
        return nullptr;
    const auto no_room = [&] {
        refuse(path, QStringLiteral("there is no room for a copy of its text in '%1'")
                         .arg(QDir::toNativeSeparators(read_copy_folder())));
    };
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return nullptr; // the read that follows reports it
    std::unique_ptr<QTemporaryFile> out;
    try {
        out = read_copy(QStringLiteral("json-XXXXXX.json"));
    } catch (const LVXException&) {
    }
    if (!out || !out->open())
        no_room();
    // The decoder keeps a character cut between two blocks, and drops the mark.
    std::unique_ptr<QTextDecoder> decoder;
    if (form != TextForm::Utf8Mark)
        decoder.reset(QTextCodec::codecForName(form == TextForm::Utf16Le ? "UTF-16LE" : "UTF-16BE")->makeDecoder());
    bool first = true, written = true;
    while (written && !in.atEnd()) {
        QByteArray block = in.read(1 << 20);
        if (block.isEmpty())
            break;
        if (first && form == TextForm::Utf8Mark)
            block.remove(0, 3);
        if (decoder) {
            QString text = decoder->toUnicode(block);
            if (first && text.startsWith(QChar(0xFEFF)))
                text.remove(0, 1);
            block = text.toUtf8();
        }
        first = false;
        written = out->write(block) == block.size();
    }
    if (!written || !out->flush())
        no_room();
    out->close();
    return out;
}

// The whole file, for a rewrite of its rows.
QByteArray whole_file(const QString& path, const QString& shown)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw UserError(
            QStringLiteral("Could not read the file '%1': %2.").arg(QDir::toNativeSeparators(shown), f.errorString()));
    return f.readAll();
}

// Our copy of a file's rows means nothing to the user: an engine message
// about it loses the copy's name and its places in it.
QString without_copy(QString text, const QString& copy)
{
    if (copy.isEmpty())
        return text;
    text.remove(QRegularExpression(QStringLiteral(" in file \"%1\"(, at byte \\d+ in line \\d+|, in line \\d+)?")
                                       .arg(QRegularExpression::escape(copy))));
    text.remove(QRegularExpression(QStringLiteral("\\s*Try [^\\n]*")));
    return text.replace(copy, QStringLiteral("its rows"));
}

Loaded load_rows(const QString& path, const QString& read_path, const QString& format, const ReadSpec& spec,
                 const QString& copy, bool whole_sample, json_wide::RawRowsPtr* kept);

// The load message's note on the columns of a name given twice.
QString numbered_note(const QStringList& numbered)
{
    constexpr int SHOWN = 5;
    QStringList shown;
    for (int i = 0; i < numbered.size() && i < SHOWN; ++i)
        shown << QStringLiteral("'%1'").arg(numbered[i]);
    if (numbered.size() > SHOWN)
        shown << QStringLiteral("and %1 more").arg(NumberUtil::count_text(numbered.size() - SHOWN));
    return QStringLiteral("The file gives some column names more than once: the later columns are named %1, as a "
                          "CSV file's would be.")
        .arg(shown.join(QStringLiteral(", ")));
}

} // namespace

// JSON as pandas reads it: records (an array of objects, or one object a
// line) as they stand, the layouts pandas reads by column or position
// turned into records first; a record's keys are always columns, a key
// given twice keeps its last value, text that looks like a date stays text
// (DuckDB would make it a date), a column of mixed kinds holds each value's
// text as pandas shows it, and nested objects and lists keep their JSON
// text. A folder named key=value is not a column.
Loaded load_json(const QString& path, const ReadSpec& spec)
{
    // Text after a byte-order mark, or in UTF-16, is read from a copy in
    // plain UTF-8 (`source`); messages name the user's file.
    const TextForm form = text_form(path);
    const std::unique_ptr<QTemporaryFile> plain = as_plain_utf8(path, form);
    const QString source = plain ? plain->fileName() : path;
    // DuckDB reads a blank file as no rows of a column "json".
    if (blank_file(source))
        throw UserError(empty_file_message(path));
    if (const QString word = non_json_start(source); !word.isEmpty())
        refuse(path, QStringLiteral("it is not JSON: it begins with '%1', which no JSON value begins with").arg(word));
    const json::Outline outline = json::outline(source, MAX_JSON_DEPTH);
    if (outline.too_deep)
        refuse(path, QStringLiteral("its arrays or objects are nested too deeply (more than %1 levels)")
                         .arg(MAX_JSON_DEPTH));
    const QString suffix = QFileInfo(path).suffix().toLower();
    const bool lines_file = suffix == QLatin1String("jsonl") || suffix == QLatin1String("ndjson");
    // Objects one after another are records (JSON lines); in a .json file
    // any other value after the first is trailing data, as pandas says.
    if (!lines_file && outline.values > 1 && !outline.all_objects)
        refuse(path, QStringLiteral("it holds more than one JSON value: trailing data after the first, from line %1 "
                                    "(byte %2)")
                         .arg(line_of(source, outline.second_at))
                         .arg(outline.second_at + 1 + (form == TextForm::Utf8Mark ? 3 : 0)));
    if (outline.values == 1 && outline.first_empty)
        throw UserError(QStringLiteral("Could not read the file '%1': it holds no rows (an empty JSON %2).")
                            .arg(QDir::toNativeSeparators(path),
                                 outline.first == '[' ? QStringLiteral("array") : QStringLiteral("object")));
    const bool one_a_line = lines_file || outline.values > 1;
    const qint64 size = QFileInfo(source).size();
    std::vector<std::unique_ptr<QTemporaryFile>> copies;
    QString read_path = source, format = QStringLiteral("auto");
    // Rows rewritten into a copy that the engine reads one record a line.
    const auto into_copy = [&](const std::function<QString(QIODevice*)>& write) {
        auto copy = records_file();
        if (!copy)
            refuse(path, QStringLiteral("there is no room for a copy of its rows in '%1'")
                             .arg(QDir::toNativeSeparators(read_copy_folder())));
        const QString why = write(copy.get());
        if (!why.isEmpty())
            refuse(path, why);
        if (!copy->flush())
            refuse(path, QStringLiteral("there is no room for a copy of its rows in '%1'")
                             .arg(QDir::toNativeSeparators(read_copy_folder())));
        copy->close();
        read_path = copy->fileName();
        format = QStringLiteral("newline_delimited");
        copies.push_back(std::move(copy));
    };
    // An array of objects is records as they stand; an object may be of
    // any layout.
    json::Restructured r;
    if (!one_a_line && size <= json::MAX_RESTRUCTURE_BYTES
        && ((outline.first == '[' && outline.first_inner != '{') || outline.first == '{')) {
        const QByteArray text = whole_file(source, path);
        bool rewritten = false;
        into_copy([&](QIODevice* out) {
            r = json::restructure(text, out, MAX_JSON_CELLS);
            if (!r.error.isEmpty())
                return r.error;
            if (r.rows > 0 && !r.written)
                return QStringLiteral("there is no room for a copy of its rows in '%1'")
                    .arg(QDir::toNativeSeparators(read_copy_folder()));
            rewritten = r.written;
            return QString();
        });
        if (!rewritten) {
            copies.clear();
            read_path = source;
            format = QStringLiteral("auto");
        } else if (r.rows == 0) {
            throw UserError(QStringLiteral("Could not read the file '%1': it holds no rows.")
                                .arg(QDir::toNativeSeparators(path)));
        }
    }
    // Records as they stand the engine would read with objects within them
    // as written and with names cut at a NUL: copied, one a line, where
    // those objects hold a key twice (keeping its last value) or a key holds
    // a NUL (see below).
    bool deduplicated = false, whole_sample = false;
    if (copies.empty() && (outline.nested_key_twice || outline.key_holds_nul) && size <= json::MAX_RESTRUCTURE_BYTES
        && (one_a_line || (outline.first == '[' && outline.first_inner == '{') || r.layout == json::Layout::Single)) {
        deduplicated = true;
        const QByteArray text = whole_file(source, path);
        into_copy([&](QIODevice* out) {
            QString error;
            return json::write_records(text, out, &error) < 0 ? error : QString();
        });
    }
    // The engine's SQL cannot name a column by a key holding a NUL: the copy
    // writes each NUL of a key as a character the file does not hold, put
    // back in the frame's names.
    QChar stand_in;
    if ((outline.key_holds_nul || r.name_holds_nul) && !copies.empty()) {
        const QByteArray rows = whole_file(read_path, path);
        const auto escape = [](ushort u) { return "\\u" + QByteArray::number(u, 16); };
        for (ushort u = 0xE000; u < 0xF900 && stand_in.isNull(); ++u)
            if (!rows.contains(QString(QChar(u)).toUtf8()) && !rows.contains(escape(u))
                && !rows.contains(escape(u).toUpper().replace("\\U", "\\u")))
                stand_in = QChar(u);
        const QByteArray rewritten =
            stand_in.isNull() ? QByteArray() : json::with_nul_in_keys_as(rows, escape(stand_in.unicode()));
        if (rewritten.isNull())
            stand_in = QChar();
        else
            into_copy([&](QIODevice* out) {
                return out->write(rewritten) == rewritten.size()
                           ? QString()
                           : QStringLiteral("there is no room for a copy of its rows in '%1'")
                                 .arg(QDir::toNativeSeparators(read_copy_folder()));
            });
    }
    // The engine types columns by the first records: a value of another
    // kind after them fails the read, which then types them by all records
    // (rows read in memory are kept for that: they are the same text).
    json_wide::RawRowsPtr kept;
    for (;;) {
        try {
            const QString copy = !copies.empty() ? copies.back()->fileName() : plain ? source : QString();
            Loaded l = load_rows(path, read_path, format, spec, copy, whole_sample, &kept);
            QStringList notes;
            if (form == TextForm::Utf16Le || form == TextForm::Utf16Be)
                notes << QStringLiteral("The file is not UTF-8: it was read as UTF-16 (%1).")
                             .arg(form == TextForm::Utf16Le ? QStringLiteral("little-endian")
                                                            : QStringLiteral("big-endian"));
            if (!r.numbered.isEmpty())
                notes << numbered_note(r.numbered);
            l.note = notes.join(QLatin1Char(' '));
            if (!stand_in.isNull()) {
                QStringList names = l.df->columns();
                for (QString& n : names)
                    n.replace(stand_in, QChar(0));
                l.df = l.df->with_column_names(names);
            }
            return l;
        } catch (const UserError& e) {
            const QString why = QString::fromUtf8(e.what());
            // pandas keeps the last value of a key given twice: a copy keeps it.
            if (!deduplicated && why.contains(QLatin1String("has duplicate key"))
                && QFileInfo(read_path).size() <= json::MAX_RESTRUCTURE_BYTES) {
                deduplicated = true;
                const QByteArray text = whole_file(read_path, path);
                into_copy([&](QIODevice* out) {
                    QString error;
                    return json::write_records(text, out, &error) < 0 ? error : QString();
                });
            } else if (!whole_sample && why.contains(QLatin1String("JSON transform error"))) {
                whole_sample = true;
            } else {
                throw;
            }
        }
    }
}

namespace {

using json_wide::Target;

// A JSON source whose top-level values are read as JSON text.
QString all_json(const QString& read_json_call)
{
    return QStringLiteral("%1, maximum_depth=1)").arg(read_json_call.chopped(1));
}

// Refuses records of more keys than a layout may make columns.
void refuse_too_wide(const QString& path, int64_t keys)
{
    if (keys > json::MAX_COLUMNS)
        refuse(path, QStringLiteral("its records hold %1 keys, more than the %2 columns that can be read")
                         .arg(NumberUtil::count_text(keys), NumberUtil::count_text(json::MAX_COLUMNS)));
}

// The rows of `read_json_call` read in memory (see json_wide), the engine's
// columns `engine_names` converted as `targets` says and named `names`
// (the engine's when empty). Nothing when that read does not apply.
std::optional<Loaded> load_in_memory(const QString& read_json_call, const QStringList& engine_names,
                                     const std::vector<Target>& targets, const QStringList& names,
                                     const ReadSpec& spec, const QString& read_path, json_wide::RawRowsPtr* kept)
{
    DataFramePtr df =
        json_wide::read_in_memory(all_json(read_json_call), engine_names,
                                  targets, names.isEmpty() ? dedup_column_names(engine_names) : names, read_path, kept);
    if (!df)
        return std::nullopt;
    Loaded out;
    out.total_rows = df->row_count();
    out.df = df->sample(spec.method, spec.sample_size, spec.seed);
    return out;
}

// The rows of `read_path` (the user's `path`, or `copy`, our copy of its
// rows), typed as pandas types them; by the first records, or by all of
// them with `whole_sample`. Rows of many columns read in memory are taken
// from, and left in, `kept` (see json_wide::read_in_memory).
Loaded load_rows(const QString& path, const QString& read_path, const QString& format, const ReadSpec& spec,
                 const QString& copy, bool whole_sample, json_wide::RawRowsPtr* kept)
{
    // DuckDB expands patterns in paths: DuckPath links to such a path, for
    // as long as the read lasts.
    const DuckPath duck_path(read_path);
    const QString call =
        QStringLiteral("read_json(%1, format=%2, hive_partitioning=false, map_inference_threshold=-1%3)")
            .arg(duck_path.literal(), qlit(format),
                 whole_sample ? QStringLiteral(", sample_size=-1") : QString());
    auto con = FrameStore::instance().connection();
    duck::QueryResult q;
    const OPResult described = con->execute(QStringLiteral("DESCRIBE SELECT * FROM %1").arg(call), &q);
    const auto load = [&](const QString& source, const QStringList& names) {
        try {
            return load_with(source, path, spec, QStringLiteral("JSON"), names);
        } catch (const UserError& e) {
            throw UserError(without_copy(QString::fromUtf8(e.what()), copy));
        }
    };
    if (described.error) {
        const QString why = described.details.value_or(described.msg);
        if (why.contains(QLatin1String("Duplicate name"))) {
            std::vector<duck::ColumnInfo> raw;
            if (!con->describe(QStringLiteral("SELECT * FROM %1").arg(all_json(call)), &raw).error) {
                refuse_too_wide(path, int64_t(raw.size()));
                if (raw.size() >= std::size_t(json_wide::WIDE_COLUMNS)
                    && QFileInfo(read_path).size() <= json_wide::MAX_BYTES) {
                    QStringList engine_names;
                    for (const auto& c : raw)
                        engine_names << c.name;
                    const std::vector<Target> targets(raw.size(), Target::ByKinds);
                    if (auto in_memory = load_in_memory(call, engine_names, targets,
                                                        json_names(read_path, engine_names), spec, read_path, kept))
                        return *std::move(in_memory);
                }
            }
            const QString by_kinds = json_source_by_value_kinds(call);
            if (!by_kinds.isEmpty()) {
                std::vector<duck::ColumnInfo> cols;
                QStringList engine_names;
                if (!con->describe(QStringLiteral("SELECT * FROM %1").arg(by_kinds), &cols).error)
                    for (const auto& c : cols)
                        engine_names << c.name;
                return load(by_kinds, json_names(read_path, engine_names));
            }
        }
        return load(call, {}); // reports the error
    }
    static const QRegularExpression dated(QStringLiteral("^(DATE|TIME|TIMESTAMP)"));
    static const QRegularExpression nested(QStringLiteral("^(STRUCT|MAP|UNION)|\\]$"));
    // Whole numbers of both signs are detected as HUGEINT (negative ones are
    // BIGINT, positive ones UBIGINT to the engine): they are int64, as in
    // pandas, unless one is beyond it. A column of text, of mixed kinds or
    // of nested values is read as JSON and each value then as pandas gives
    // it (see scalar_text).
    refuse_too_wide(path, q.row_count());
    QStringList columns, huge_columns, engine_names;
    std::vector<bool> as_text;
    bool changed = false, narrowed = false;
    // What each column becomes when the rows are read in memory; none for a
    // type that read does not convert.
    std::vector<std::optional<Target>> targets;
    for (int64_t r = 0; r < q.row_count(); ++r) {
        const QString name = std::get<QString>(q.value(0, r));
        QString type = std::get<QString>(q.value(1, r));
        QString huge_type = type;
        as_text.push_back(false);
        std::optional<Target> target;
        if (type.contains(dated)) {
            type = huge_type = QStringLiteral("VARCHAR");
            changed = true;
            target = Target::Strings;
        } else if (type.contains(nested) || type == QLatin1String("JSON") || type == QLatin1String("VARCHAR")) {
            target = type == QLatin1String("JSON") ? Target::TextOrNone : Target::Text;
            type = huge_type = QStringLiteral("JSON");
            as_text.back() = changed = true;
        } else if (type == QLatin1String("HUGEINT")) {
            type = QStringLiteral("BIGINT");
            changed = narrowed = true;
            target = Target::Int64;
        } else if (type == QLatin1String("BIGINT")) {
            target = Target::Int64;
        } else if (type == QLatin1String("UBIGINT")) {
            target = Target::UInt64;
        } else if (type == QLatin1String("DOUBLE")) {
            target = Target::Double;
        } else if (type == QLatin1String("BOOLEAN")) {
            target = Target::Boolean;
        }
        targets.push_back(target);
        columns << QStringLiteral("%1: %2").arg(qlit(name), qlit(type));
        huge_columns << QStringLiteral("%1: %2").arg(qlit(name), qlit(huge_type));
        engine_names << name;
    }
    if (engine_names.size() >= json_wide::WIDE_COLUMNS && QFileInfo(read_path).size() <= json_wide::MAX_BYTES) {
        const QStringList names = json_names(read_path, engine_names);
        // Renamed columns are typed from their values, as below.
        const bool by_kinds = changed && !names.isEmpty();
        std::vector<Target> wide;
        for (const auto& t : targets)
            if (t || by_kinds)
                wide.push_back(by_kinds ? Target::ByKinds : *t);
        if (wide.size() == targets.size())
            if (auto in_memory = load_in_memory(call, engine_names, wide, names, spec, read_path, kept))
                return *std::move(in_memory);
    }
    // A column of nulls alone is JSON to the engine, float64 to pandas.
    QStringList counts;
    QList<int> json_columns;
    for (int c = 0; c < engine_names.size(); ++c)
        if (std::get<QString>(q.value(1, c)) == QLatin1String("JSON")) {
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
                as_text[std::size_t(c)] = false;
                changed = true;
            }
    const QStringList names = json_names(read_path, engine_names);
    // Renamed columns cannot be named in `columns`: type them from their values.
    if (changed && !names.isEmpty())
        if (const QString by_kinds = json_source_by_value_kinds(call); !by_kinds.isEmpty())
            return load(by_kinds, names);
    if (!changed)
        return load(call, names);
    QStringList exprs;
    for (int c = 0; c < engine_names.size(); ++c) {
        const QString id = Connection::quote_identifier(engine_names[c]);
        exprs << (as_text[std::size_t(c)] ? QStringLiteral("%1 AS %2").arg(scalar_text(id), id) : id);
    }
    const auto with_types = [&](const QStringList& types) {
        return QStringLiteral("(SELECT %1 FROM %2, columns={%3}))")
            .arg(exprs.join(QStringLiteral(", ")), call.chopped(1), types.join(QStringLiteral(", ")));
    };
    if (narrowed) {
        try {
            return load(with_types(columns), names);
        } catch (const UserError&) {
            // A whole number beyond int64: the column stays as detected.
        }
    }
    return load(with_types(huge_columns), names);
}

} // namespace

} // namespace lumivorexcore::file_read
