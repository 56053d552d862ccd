/*
 * Saves a worksheet as one zip archive and builds it again from such an archive. Saving writes
 * each frame as a Parquet file into a temporary folder, describes frames, steps and view state in
 * a JSON manifest, packs everything and then puts the archive in place of the target. Opening goes
 * the other way: archive, manifest and format version are checked first, then the steps are
 * rebuilt, and last the frames, which are attached to the steps that refer to them. The manifest
 * carries what Parquet does not keep here, such as column names, dtypes and category members, so
 * writer and reader must change together. A separate filter sorts out steps that act beyond the
 * data and were not agreed to.
 */
#include "lumivorexcore/worksheet/WsFile.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/io/AtomicFile.h"
#include "lumivorexcore/io/FileKind.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cmath>
#include <map>
#include <zip.h>
#include <algorithm>

namespace lumivorexcore {

namespace {

const QString K_FORMAT = QStringLiteral("format");
const QString K_VERSION = QStringLiteral("format_version");
// The part after the slash also names the temporary file that write fills for this entry.
const QString ORIGINAL_FILE = QStringLiteral("data/original.parquet");
const QString CURRENT_FILE = QStringLiteral("data/current.parquet");
// Bounds how much of the manifest is unpacked into memory: 512 MiB. Frames are not held to it, as
// they are unpacked to disk.
constexpr qint64 MAX_MANIFEST_BYTES = qint64(512) * 1024 * 1024;

QString file_label(const QString& path) { return QFileInfo(path).fileName(); }

// Always throws, and is marked noreturn so that callers can use it as a guard and rely on the
// tested condition in the lines after it.
[[noreturn]] void damaged(const QString& path, const QString& why = {})
{
    throw UserError(QStringLiteral("The worksheet file '%1' is damaged and cannot be opened%2")
                        .arg(file_label(path), why.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(why)));
}

// Turns a failed statement into a UserError with the details appended, so callers need no check of
// their own. Leave `out` null when the rows are not needed.
void run_sql(const QString& sql, const std::vector<CellValue>& params = {}, duck::QueryResult* out = nullptr)
{
    auto con = FrameStore::instance().connection();
    const OPResult r = con->execute(sql, out, params);
    if (r.error)
        throw UserError(r.msg + (r.details ? QStringLiteral(": ") + *r.details : QString()));
}

// --- frames <-> parquet ------------------------------------------------------

QString neutral_name(int i) { return QStringLiteral("c%1").arg(i); }

// Writes a frame to `parquet_path` and describes it for the manifest.
QJsonObject write_frame(const DataFramePtr& df, const QString& parquet_path, const QString& entry_name)
{
    // The Parquet columns are called c0, c1 and so on, and the real names travel only in the
    // manifest. Names that SQL would take for the same, or that are awkward to quote, therefore
    // cause no trouble, and a column is found again by its position.
    QJsonArray cols;
    QStringList sel;
    for (int i = 0; i < df->column_count(); ++i) {
        QJsonObject c{{QStringLiteral("name"), df->column_name(i)}, {QStringLiteral("dtype"), df->dtype(i)}};
        // enum_range lists the members of the type, including those no row uses, in their order;
        // one row is enough to reach the type. A frame without rows yields no members, which
        // read_frame allows for.
        if (df->dtype(i) == dtype::CATEGORY) {
            duck::QueryResult q;
            run_sql(QStringLiteral("SELECT unnest(enum_range(x)) FROM (SELECT %1 AS x FROM %2 LIMIT 1)")
                        .arg(df->column_sql(i), df->table_sql()),
                    {}, &q);
            QJsonArray members;
            for (int64_t r = 0; r < q.row_count(); ++r)
                members.append(cell_text(q.value(0, r)));
            c.insert(QStringLiteral("categories"), members);
        }
        cols.append(c);
        // Parquet holds no negative durations: they travel as microseconds.
        const QString x = df->dtype(i) == dtype::TIMEDELTA ? QStringLiteral("epoch_us(%1)").arg(df->column_sql(i))
                                                            : df->column_sql(i);
        sel << x + QStringLiteral(" AS ") + duck::Connection::quote_identifier(neutral_name(i));
    }
    // A table without columns cannot be selected from, so no file is written and the description
    // says null for it. ORDER BY rowid writes the rows in their stored order.
    if (df->column_count() > 0)
        run_sql(QStringLiteral("COPY (SELECT %1 FROM %2 ORDER BY rowid) TO %3 (FORMAT parquet)")
                    .arg(sel.join(QStringLiteral(", ")), df->table_sql(),
                         duck::Connection::quote_literal(parquet_path)));
    return QJsonObject{{QStringLiteral("file"), df->column_count() > 0 ? QJsonValue(entry_name) : QJsonValue()},
                       {QStringLiteral("rows"), double(df->row_count())},
                       {QStringLiteral("columns"), cols}};
}

// Reads a frame written by write_frame back from `parquet_path`.
DataFramePtr read_frame(const QJsonObject& desc, const QString& parquet_path, const QString& ws_path)
{
    if (!desc.value(QStringLiteral("columns")).isArray())
        damaged(ws_path, QStringLiteral("its data are not described"));
    const QJsonArray cols = desc.value(QStringLiteral("columns")).toArray();
    // Either both are there or neither is: a frame without columns has no file, as write_frame
    // leaves it. Columns without a file, or a file without columns, are refused.
    if (cols.isEmpty() != parquet_path.isEmpty())
        damaged(ws_path, QStringLiteral("its data do not match their description"));
    if (cols.isEmpty())
        return DataFrame::empty();
    // One expression per column undoes what write_frame did: text back to its ENUM, microseconds
    // back to a duration, the rest unchanged. Names and expressions stay in step by index.
    QStringList names, dtypes, exprs;
    for (int i = 0; i < cols.size(); ++i) {
        const QJsonObject c = cols[i].toObject();
        if (!c.value(QStringLiteral("name")).isString() || !c.value(QStringLiteral("dtype")).isString())
            damaged(ws_path, QStringLiteral("a column is not described"));
        names << c.value(QStringLiteral("name")).toString();
        dtypes << c.value(QStringLiteral("dtype")).toString();
        const QString x = duck::Connection::quote_identifier(neutral_name(i));
        if (dtypes.last() == dtype::CATEGORY) {
            QStringList members;
            for (const QJsonValue& m : c.value(QStringLiteral("categories")).toArray())
                members << duck::Connection::quote_literal(m.toString());
            // The ENUM type needs at least one member, so a category saved from a frame without
            // rows gets a single one.
            if (members.isEmpty())
                members << duck::Connection::quote_literal(QString());
            exprs << QStringLiteral("CAST(%1 AS ENUM(%2))").arg(x, members.join(QStringLiteral(", ")));
        } else if (dtypes.last() == dtype::TIMEDELTA) {
            exprs << QStringLiteral("to_microseconds(CAST(%1 AS BIGINT))").arg(x);
        } else {
            exprs << x;
        }
    }
    DataFramePtr df;
    duck::QueryResult file_columns;
    try {
        // Folders named key=value on the way are no columns.
        run_sql(QStringLiteral("DESCRIBE SELECT * FROM read_parquet(%1, hive_partitioning=false)")
                    .arg(duck::Connection::quote_literal(parquet_path)),
                {}, &file_columns);
        df = DataFrame::from_query(
            QStringLiteral("SELECT %1 FROM read_parquet($1, hive_partitioning=false)").arg(exprs.join(QStringLiteral(", "))),
            {parquet_path},
            names);
    } catch (const LVXException&) {
        damaged(ws_path, QStringLiteral("its data cannot be read"));
    }
    // Every column of the data file is described.
    if (file_columns.row_count() != cols.size() || df->dtypes() != dtypes
        || df->row_count() != int64_t(desc.value(QStringLiteral("rows")).toDouble(-1)))
        damaged(ws_path, QStringLiteral("its data do not match their description"));
    return df;
}

// --- zip ---------------------------------------------------------------------

struct ZipCloser {
    // Discards instead of closing: when an error unwinds write, the half-built archive is dropped
    // and nothing is written out. For an archive opened for reading this just releases it.
    void operator()(zip_t* z) const
    {
        if (z)
            zip_discard(z);
    }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// An entry may unpack to its declared size, and that to at most this many
// times its packed size (beyond a small floor): deflate reaches about 1000:1
// only on repeated bytes, which no worksheet file holds in bulk, so a crafted
// archive is refused before it fills the disk or the memory.
constexpr zip_uint64_t MAX_UNPACK_RATIO = 100;
// 1 MiB. Entries declared no larger than this pass whatever their ratio, since small repetitive
// text packs very well.
constexpr zip_uint64_t UNPACK_RATIO_FLOOR = 1024 * 1024;

// Reads one entry and hands it to `sink` in blocks; the sink may throw.
template <class Sink>
void read_entry_blocks(zip_t* z, zip_int64_t index, const QString& ws_path, Sink sink)
{
    zip_stat_t st;
    zip_stat_init(&st);
    // Both sizes must be known, because the ratio test and the running total below depend on them.
    if (zip_stat_index(z, zip_uint64_t(index), 0, &st) < 0 || !(st.valid & ZIP_STAT_SIZE)
        || !(st.valid & ZIP_STAT_COMP_SIZE))
        damaged(ws_path, QString::fromUtf8(zip_strerror(z)));
    // Dividing the size, not multiplying the packed size by 100, cannot overflow. An entry of 200
    // MiB packed into 1 MiB is refused, as 2 MiB > 1 MiB; packed into 3 MiB it passes.
    if (st.size > UNPACK_RATIO_FLOOR && st.size / MAX_UNPACK_RATIO > st.comp_size)
        damaged(ws_path, QStringLiteral("an entry unpacks to far more than its packed size"));
    // Closes the entry on each way out, including an exception thrown by the sink.
    struct FileCloser {
        void operator()(zip_file_t* f) const { zip_fclose(f); }
    };
    std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(z, zip_uint64_t(index), 0));
    if (!f)
        damaged(ws_path, QString::fromUtf8(zip_strerror(z)));
    char buf[1 << 16];
    zip_uint64_t total = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
        if (n < 0)
            damaged(ws_path, QString::fromUtf8(zip_file_strerror(f.get())));
        if (n == 0)
            break;
        total += zip_uint64_t(n);
        // Tested before the block is handed on, so the sink does not receive bytes beyond the
        // declared size, even if the header understates it.
        if (total > st.size)
            damaged(ws_path, QStringLiteral("an entry holds more than its declared size"));
        sink(buf, n);
    }
}

// Collects an entry in memory. The limit is tested after each block is appended, so the buffer may
// pass it by at most one block of 64 KiB before the read stops.
QByteArray read_entry(zip_t* z, zip_int64_t index, qint64 max_bytes, const QString& ws_path)
{
    QByteArray out;
    read_entry_blocks(z, index, ws_path, [&](const char* buf, zip_int64_t n) {
        out.append(buf, int(n));
        if (out.size() > max_bytes)
            damaged(ws_path, QStringLiteral("its description is too large"));
    });
    return out;
}

// Unpacks an entry straight to disk, block by block, so a large frame is not held in memory. A
// short write, as on a full disk, is reported as a problem with the temporary file, not as damage
// to the worksheet.
void extract_entry(zip_t* z, zip_int64_t index, const QString& to, const QString& ws_path)
{
    QFile out(to);
    if (!out.open(QIODevice::WriteOnly))
        throw UserError(QStringLiteral("Cannot write the temporary file %1: %2").arg(to, out.errorString()));
    read_entry_blocks(z, index, ws_path, [&](const char* buf, zip_int64_t n) {
        if (out.write(buf, n) != n)
            throw UserError(QStringLiteral("Cannot write the temporary file %1: %2").arg(to, out.errorString()));
    });
}

// The frame of an in-memory connection held by a step parameter, or null.
DataFramePtr in_memory_frame(const StepValue& value)
{
    // The type test is what makes the cast below valid. The result may also be null when the
    // connection holds no frame.
    const ConnConfPtr conf = value.to_conn_conf();
    if (!conf || conf->conn_type() != LVXConn::IN_MEMORY)
        return nullptr;
    return static_cast<const InMemoryConnConf&>(*conf).df;
}

QJsonValue step_or_null(const StepPtr& s) { return s ? QJsonValue(s->to_dict()) : QJsonValue(); }

// The reverse of step_or_null. A key missing from the manifest is undefined and gives a null step
// just like an explicit null; anything else that is not an object is an error.
StepPtr step_from(const QJsonValue& v)
{
    if (v.isNull() || v.isUndefined())
        return nullptr;
    if (!v.isObject())
        throw LVXException(QStringLiteral("A step is not an object"));
    return std::make_shared<Step>(Step::from_dict(v.toObject()));
}

QJsonObject col_view_json(const ColViewStat& c)
{
    return {{QStringLiteral("col_name"), c.col_name},   {QStringLiteral("view_index"), c.view_index},
            {QStringLiteral("is_selected"), c.is_selected}, {QStringLiteral("select_order"), c.select_order},
            {QStringLiteral("is_hidden"), c.is_hidden},  {QStringLiteral("width"), c.width}};
}

// Only the column name is required. Missing fields take defaults: position 0, not selected, select
// order -1, not hidden, and the default width.
ColViewStat col_view_from(const QJsonValue& v)
{
    const QJsonObject o = v.toObject();
    if (!v.isObject() || !o.value(QStringLiteral("col_name")).isString())
        throw LVXException(QStringLiteral("Malformed column view entry"));
    ColViewStat c;
    c.col_name = o.value(QStringLiteral("col_name")).toString();
    c.view_index = o.value(QStringLiteral("view_index")).toInt();
    c.is_selected = o.value(QStringLiteral("is_selected")).toBool();
    c.select_order = o.value(QStringLiteral("select_order")).toInt(-1);
    c.is_hidden = o.value(QStringLiteral("is_hidden")).toBool();
    c.width = o.value(QStringLiteral("width")).toInt(ColViewStat::DEFAULT_WIDTH);
    return c;
}

} // namespace

// Looks at the name alone, so "Sales.WS" counts whether or not the file exists or holds a
// worksheet.
bool WsFile::is_ws_path(const QString& path) { return path.endsWith(QStringLiteral(".ws"), Qt::CaseInsensitive); }

void WsFile::write(const QString& path, const WsFileData& data)
{
    if (path.isEmpty())
        throw UserError(QStringLiteral("No file name was given for the worksheet"));
    // Must outlive the archive handle declared further down: libzip reads the Parquet files only
    // when the archive is closed, and the folder is deleted with this object.
    QTemporaryDir tmp(FrameStore::process_temp_template(QStringLiteral("ws-save")));
    if (!tmp.isValid())
        throw UserError(QStringLiteral("Cannot create a temporary folder in %1").arg(CoreDef::TEMP_FOLDER()));

    // The manifest, with the frames written next to it, each frame once.
    QJsonObject frames;
    std::vector<std::pair<QString, QString>> parquet_entries; // entry name, temporary path
    // Keyed by the frame object, not by its contents. If the original and the current frame are
    // the same object, only data/original.parquet is written and both descriptions name it; read
    // then gives both the same frame again. The step list and the data hold the frames meanwhile,
    // so the pointers stay valid.
    std::map<const DataFrame*, QJsonObject> written;
    auto describe = [&](const DataFramePtr& df, const QString& entry) -> QJsonValue {
        if (!df)
            return QJsonValue();
        if (auto it = written.find(df.get()); it != written.end())
            return it->second;
        const QString file = tmp.filePath(entry.section(QLatin1Char('/'), -1));
        const QJsonObject desc = write_frame(df, file, entry);
        // A frame without columns has a description but no file to pack.
        if (!desc.value(QStringLiteral("file")).isNull())
            parquet_entries.emplace_back(entry, file);
        written[df.get()] = desc;
        return desc;
    };
    frames.insert(QStringLiteral("original"), describe(data.original_df, ORIGINAL_FILE));
    frames.insert(QStringLiteral("current"), describe(data.df, CURRENT_FILE));
    QJsonArray step_frames;
    // The index counts skipped steps too, because read uses it as a position in the whole step
    // list. Frames of load steps are not saved.
    for (std::size_t i = 0; i < data.step_list.size(); ++i) {
        const StepPtr& s = data.step_list[i];
        if (!s || is_load_step(s->step_type))
            continue;
        for (const auto& [key, value] : s->step_params) {
            const DataFramePtr df = in_memory_frame(value);
            if (!df)
                continue;
            // Step index and parameter name together make the entry unique: parameter FOO of step
            // 3 goes to data/step_3_foo.parquet. If the frame was written before, its description
            // names the earlier entry instead.
            const QString entry = QStringLiteral("data/step_%1_%2.parquet").arg(i).arg(enum_name(key).toLower());
            step_frames.append(QJsonObject{{QStringLiteral("step"), double(i)},
                                           {QStringLiteral("param"), enum_name(key)},
                                           {QStringLiteral("frame"), describe(df, entry)}});
        }
    }
    frames.insert(QStringLiteral("steps"), step_frames);

    QJsonArray views;
    for (const ColViewStat& c : data.col_view_stat_list)
        views.append(col_view_json(c));
    // Missing steps and settings are written as null, which read takes as absent. The saved_at
    // time is for information: read does not look at it.
    const QJsonObject manifest{
        {K_FORMAT, QString::fromLatin1(FORMAT_NAME)},
        {K_VERSION, FORMAT_VERSION},
        {QStringLiteral("saved_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
        {QStringLiteral("ws_uuid"), data.ws_uuid},
        {QStringLiteral("tab_name"), data.tab_name},
        {QStringLiteral("steps"), Step::to_dict_list(data.step_list)},
        {QStringLiteral("export_data_step"), step_or_null(data.export_data_step)},
        {QStringLiteral("build_model_step"), step_or_null(data.build_model_step)},
        {QStringLiteral("col_view_stat_list"), views},
        {QStringLiteral("sampling_settings"),
         data.sampling_settings ? QJsonValue(data.sampling_settings->to_json()) : QJsonValue()},
        {QStringLiteral("activity_log"), ActivityLog::to_json(data.activity_log)},
        {QStringLiteral("data"), frames},
    };
    // Kept in a variable because libzip is given a pointer to these bytes, not a copy; they must
    // exist until zip_close has run.
    const QByteArray manifest_bytes = QJsonDocument(manifest).toJson(QJsonDocument::Indented);

    // The archive, first in the temporary folder.
    const QString zip_path = tmp.filePath(QStringLiteral("worksheet.zip"));
    int err = 0;
    ZipPtr z(zip_open(QFile::encodeName(zip_path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err));
    if (!z)
        throw UserError(QStringLiteral("Cannot create the worksheet archive (libzip error %1)").arg(err));
    // Always throws. The libzip message is fetched while the archive is still open, before
    // unwinding discards it.
    auto fail_zip = [&](const QString& what) {
        throw UserError(QStringLiteral("Cannot write the worksheet archive: %1: %2")
                            .arg(what, QString::fromUtf8(zip_strerror(z.get()))));
    };
    // An added source belongs to the archive; one that could not be added still belongs to the
    // caller. That is why it is freed in the failure branch only. The last argument, 0, tells
    // libzip not to free the manifest bytes.
    zip_source_t* src = zip_source_buffer(z.get(), manifest_bytes.constData(), zip_uint64_t(manifest_bytes.size()), 0);
    if (!src || zip_file_add(z.get(), MANIFEST_NAME, src, ZIP_FL_ENC_UTF_8) < 0) {
        if (src)
            zip_source_free(src);
        fail_zip(QString::fromLatin1(MANIFEST_NAME));
    }
    for (const auto& [entry, file] : parquet_entries) {
        zip_source_t* fs = zip_source_file(z.get(), QFile::encodeName(file).constData(), 0, 0);
        const zip_int64_t idx = fs ? zip_file_add(z.get(), entry.toUtf8().constData(), fs, ZIP_FL_ENC_UTF_8) : -1;
        if (idx < 0) {
            if (fs)
                zip_source_free(fs);
            fail_zip(entry);
        }
        // Parquet is compressed already.
        zip_set_file_compression(z.get(), zip_uint64_t(idx), ZIP_CM_STORE, 0);
    }
    // Here the sources are really read and the archive is written, so a full disk or a vanished
    // temporary file shows up at this point. A failed close leaves the handle open, and ZipCloser
    // then discards it.
    if (zip_close(z.get()) < 0)
        fail_zip(QStringLiteral("closing"));
    // zip_close has freed the handle, so it must be let go here; otherwise ZipCloser would discard
    // it a second time.
    z.release(); // closed

    // Then copied to the target through a temporary file that replaces it
    // only once it is complete.
    AtomicFile::copy_into(zip_path, path, true);
}

WsFileData WsFile::read(const QString& path)
{
    // Tested before anything opens the path, with the kind found named in the message.
    if (const QString kind = special_file_kind(path); !kind.isEmpty())
        throw UserError(QStringLiteral("Cannot read '%1': it is %2, not a worksheet file.").arg(path, kind));
    if (!QFileInfo(path).isFile())
        throw UserError(QStringLiteral("The worksheet file %1 does not exist").arg(path));
    int err = 0;
    // ZIP_CHECKCONS asks libzip for stricter consistency tests, so a broken archive tends to fail
    // here and not halfway through the frames.
    ZipPtr z(zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
    // Three outcomes are told apart: a file that is no archive, one that cannot be opened or read,
    // and a damaged one. A text file renamed to .ws lands in the first, while a saved worksheet
    // cut short still begins with the zip signature and lands in the last.
    if (!z) {
        // A file that starts like an archive but is not a whole one is damaged.
        QFile head(path);
        const bool zip_magic = head.open(QIODevice::ReadOnly) && head.read(4) == QByteArray("PK\x03\x04", 4);
        if (err == ZIP_ER_NOZIP && !zip_magic)
            throw UserError(QStringLiteral("'%1' is not a Lumivorex AI worksheet file").arg(file_label(path)));
        if (err == ZIP_ER_OPEN || err == ZIP_ER_READ)
            throw UserError(QStringLiteral("Cannot read the worksheet file %1").arg(path));
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        // Copied before zip_error_fini, which releases what the error object holds.
        const QString why = QString::fromUtf8(zip_error_strerror(&ze));
        zip_error_fini(&ze);
        damaged(path, why);
    }
    // A sound zip archive without the manifest is some other file, not a damaged worksheet.
    const zip_int64_t mi = zip_name_locate(z.get(), MANIFEST_NAME, 0);
    if (mi < 0)
        throw UserError(QStringLiteral("'%1' is not a Lumivorex AI worksheet file").arg(file_label(path)));
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(read_entry(z.get(), mi, MAX_MANIFEST_BYTES, path), &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isObject())
        damaged(path, QStringLiteral("its description cannot be read"));
    const QJsonObject m = doc.object();
    if (m.value(K_FORMAT).toString() != QLatin1String(FORMAT_NAME))
        throw UserError(QStringLiteral("'%1' is not a Lumivorex AI worksheet file").arg(file_label(path)));
    const QJsonValue vv = m.value(K_VERSION);
    const double version = vv.toDouble(-1);
    // The version must be a whole number from 1 up: 0, 1.5, a quoted "2" and a missing value are
    // all refused.
    if (!vv.isDouble() || version < 1 || version != std::floor(version))
        damaged(path, QStringLiteral("no valid format version"));
    // Settled before the steps are parsed, so a newer file gets this message and not a complaint
    // about content this version does not know.
    if (version > FORMAT_VERSION)
        throw UserError(QStringLiteral("The worksheet file '%1' was saved by a newer version of Lumivorex AI "
                                       "(worksheet format %2; this version reads format %3 and older). "
                                       "Please update the application to open it.")
                            .arg(file_label(path))
                            .arg(int(version))
                            .arg(FORMAT_VERSION));

    WsFileData data;
    try {
        data.ws_uuid = m.value(QStringLiteral("ws_uuid")).toString();
        data.tab_name = m.value(QStringLiteral("tab_name")).toString();
        // The step list is the one part that must be present here; view entries, settings and the
        // single steps may be missing.
        if (!m.value(QStringLiteral("steps")).isArray())
            throw LVXException(QStringLiteral("no step list"));
        data.step_list = Step::from_dict_list(m.value(QStringLiteral("steps")).toArray());
        // Files of format 1 get this parameter switched on for their one-hot steps; from format 2
        // on, the stored steps are taken as they are.
        if (version < 2)
            for (const StepPtr& s : data.step_list)
                if (s && s->step_type == StepType::ONE_HOT)
                    s->step_params.set(StepParam::ONE_HOT_WHOLE_NUMBER_NAMES, true);
        data.export_data_step = step_from(m.value(QStringLiteral("export_data_step")));
        data.build_model_step = step_from(m.value(QStringLiteral("build_model_step")));
        for (const QJsonValue& v : m.value(QStringLiteral("col_view_stat_list")).toArray())
            data.col_view_stat_list.push_back(col_view_from(v));
        const QJsonValue ss = m.value(QStringLiteral("sampling_settings"));
        if (ss.isObject())
            data.sampling_settings = std::make_shared<SamplingSettings>(SamplingSettings::from_json(ss.toObject()));
        data.activity_log = ActivityLog::from_json(m.value(QStringLiteral("activity_log")).toArray());
    } catch (const UserError&) {
        throw;
    } catch (const LVXException& e) {
        damaged(path, QString::fromUtf8(e.what()));
    }

    const QJsonObject frames = m.value(QStringLiteral("data")).toObject();
    // The unpacked files vanish with this folder on return, so nothing kept in the result may
    // still read from them.
    QTemporaryDir tmp(FrameStore::process_temp_template(QStringLiteral("ws-open")));
    if (!tmp.isValid())
        throw UserError(QStringLiteral("Cannot create a temporary folder in %1").arg(CoreDef::TEMP_FOLDER()));
    // Remembers frames by entry name, so descriptions that name the same entry share one frame and
    // it is unpacked once.
    std::map<QString, DataFramePtr> by_file;
    // A missing or null description gives a null frame, whereas a description without a file goes
    // to read_frame with no path, which accepts it only if it lists no columns.
    auto frame = [&](const QJsonValue& v) -> DataFramePtr {
        if (!v.isObject())
            return nullptr;
        const QJsonObject desc = v.toObject();
        const QString entry = desc.value(QStringLiteral("file")).toString();
        if (entry.isEmpty())
            return read_frame(desc, QString(), path);
        if (auto it = by_file.find(entry); it != by_file.end())
            return it->second;
        const zip_int64_t idx = zip_name_locate(z.get(), entry.toUtf8().constData(), 0);
        if (idx < 0)
            damaged(path, QStringLiteral("its data are missing"));
        // Named by a running number (0.parquet, 1.parquet), so a name inside the archive has no
        // say in where the file lands. The number is free because the map grows after each
        // unpacked file.
        const QString file = tmp.filePath(QStringLiteral("%1.parquet").arg(by_file.size()));
        extract_entry(z.get(), idx, file, path);
        DataFramePtr df = read_frame(desc, file, path);
        by_file[entry] = df;
        return df;
    };
    data.original_df = frame(frames.value(QStringLiteral("original")));
    data.df = frame(frames.value(QStringLiteral("current")));

    // The frames of the steps' in-memory connections (absent in files of
    // earlier versions: those steps then have no data to run with).
    const QJsonValue step_frames = frames.value(QStringLiteral("steps"));
    if (!step_frames.isUndefined() && !step_frames.isNull() && !step_frames.isArray())
        damaged(path, QStringLiteral("the data of its steps are not described"));
    for (const QJsonValue& v : step_frames.toArray()) {
        const QJsonObject o = v.toObject();
        // Kept as a double until it is proved whole and in range, so that the cast below is valid:
        // with 5 steps, 4 is accepted, while 5, 1.5 and a missing index are refused.
        const double index = o.value(QStringLiteral("step")).toDouble(-1);
        const std::optional<StepParam> key = enum_from_name<StepParam>(o.value(QStringLiteral("param")).toString());
        if (!v.isObject() || index < 0 || index != std::floor(index) || index >= double(data.step_list.size()) || !key
            || !o.value(QStringLiteral("frame")).isObject())
            damaged(path, QStringLiteral("the data of its steps are not described"));
        const StepPtr& s = data.step_list[std::size_t(index)];
        // The parameter must hold an in-memory connection, which also makes the cast to
        // InMemoryConnConf below correct.
        const ConnConfPtr conf = s ? s->step_params.value(*key).to_conn_conf() : nullptr;
        if (!conf || conf->conn_type() != LVXConn::IN_MEMORY)
            damaged(path, QStringLiteral("the data of its steps do not match the steps"));
        // The frame goes into a clone that then replaces the parameter, so another holder of the
        // same connection object is not changed.
        auto with_data = std::static_pointer_cast<InMemoryConnConf>(conf->clone());
        with_data->df = frame(o.value(QStringLiteral("frame")));
        s->step_params.set(*key, StepValue(with_data));
    }
    return data;
}

// Returns the steps that may run, in their order. Null steps and steps that act on the data alone
// pass freely; the others need an equal step in `agreed`. That list is taken by value because it
// is used up here. Withheld steps are appended, so the caller's list is not cleared first.
StepList WsFile::agreed_steps(const StepList& steps, StepList agreed, StepList* withheld)
{
    StepList kept;
    for (const StepPtr& s : steps) {
        if (s && s->acts_beyond_data()) {
            auto it = std::find_if(agreed.begin(), agreed.end(), [&s](const StepPtr& a) { return a && *a == *s; });
            if (it == agreed.end()) {
                if (withheld)
                    withheld->push_back(s);
                continue;
            }
            // One agreement covers one step: with the same step twice in the list and agreed once,
            // the first is kept and the second withheld.
            agreed.erase(it);
        }
        kept.push_back(s);
    }
    return kept;
}

} // namespace lumivorexcore
