#include "lumivorexcore/io/ReadSupport.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/FrameStore.h"
#include "lumivorexcore/frame/QueryPlan.h"
#include "lumivorexcore/result/Err.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace lumivorexcore::file_read {

using duck::Connection;

namespace {

// A whole CSV file of this size or less is stored in memory, where DuckDB
// stores it in about two thirds of the time it takes to write it compressed
// to the store's database file (1,000,000 rows, 50 MB: 0.20 s against
// 0.33 s) at no higher peak.
constexpr int64_t IN_MEMORY_BYTES = int64_t(64) << 20;
// A larger file is stored in memory too while memory is free for this many
// times its size (its table and the read's buffers take about 1.7 times
// it, the rest is for the work on the frame after, which the engine's
// memory limit keeps within bounds), else in the store's file, where it is
// written compressed at about half DuckDB's pace in memory (50,000,000 rows,
// 2.7 GB: 18 s against 10 s).
constexpr int64_t FREE_MEMORY_PER_BYTE = 3;

} // namespace

bool read_into_memory(int64_t bytes)
{
    return bytes <= IN_MEMORY_BYTES || bytes * FREE_MEMORY_PER_BYTE <= FrameStore::available_memory();
}

QString read_copy_folder()
{
    const QString dir =
        CoreDef::TEMP_FOLDER() + QStringLiteral("/read-%1").arg(QCoreApplication::applicationPid());
    if (!CoreDef::make_private_folder(CoreDef::TEMP_FOLDER()) || !CoreDef::make_private_folder(dir))
        throw LVXException(QStringLiteral("Could not make the temporary folder '%1'").arg(dir));
    return dir;
}

std::unique_ptr<QTemporaryFile> read_copy(const QString& pattern)
{
    const QString dir = read_copy_folder();
    auto file = std::make_unique<QTemporaryFile>(dir + QLatin1Char('/') + pattern);
    if (!file->open())
        throw LVXException(QStringLiteral("Could not write a temporary file in '%1'").arg(dir));
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file->close();
    return file;
}

namespace {

// Closes `fd` on a thread of its own (here when none starts): the close of
// the last descriptor of a removed file frees its pages.
void close_elsewhere(int fd)
{
    try {
        std::thread([fd]() { ::close(fd); }).detach();
    } catch (const std::system_error&) {
        ::close(fd);
    }
}

} // namespace

ReadCopy::ReadCopy(std::unique_ptr<QTemporaryFile> file) : _file(std::move(file)), _name(_file->fileName()) {}

ReadCopy::ReadCopy(int memory_file)
    : _memory_file(memory_file), _name(QStringLiteral("/proc/self/fd/%1").arg(memory_file))
{
}

ReadCopy::~ReadCopy()
{
    if (!_file) {
        close_elsewhere(_memory_file);
        return;
    }
    // The text stays until the last descriptor of the file is closed: the
    // name goes here, the text with the close on the other thread.
    const int fd = ::open(QFile::encodeName(_name).constData(), O_RDONLY | O_CLOEXEC);
    _file.reset();
    if (fd >= 0)
        close_elsewhere(fd);
}

std::unique_ptr<ReadCopy> ReadCopy::make(const QString& pattern, int64_t bytes)
{
#ifdef __linux__
    if (bytes <= FrameStore::available_memory() / 2) {
        const int fd = ::memfd_create(QFile::encodeName(pattern).constData(), MFD_CLOEXEC);
        if (fd >= 0)
            return std::unique_ptr<ReadCopy>(new ReadCopy(fd));
    }
#endif
    return std::make_unique<ReadCopy>(read_copy(pattern));
}

QString first_line(const QString& text)
{
    QString line = text.section(QLatin1Char('\n'), 0, 0).trimmed();
    for (bool again = true; again;) {
        again = false;
        for (const char* prefix : {"The query failed: ", "The query could not be prepared: ", "Invalid Input Error: ",
                                   "IO Error: ", "Conversion Error: ", "Binder Error: ",
                                   "Parameter Not Allowed Error: ", "Invalid Error: "})
            if (line.startsWith(QLatin1String(prefix))) {
                line = line.mid(int(qstrlen(prefix)));
                again = true;
            }
    }
    // The file DuckDB names is the one the message names already.
    static const QRegularExpression in_file(QStringLiteral(" in file \"[^\"]*\""));
    static const QRegularExpression file_named(QStringLiteral("\\b([Ff]ile) (?:'[^']*'|\"[^\"]*\")"));
    line.remove(in_file);
    line.replace(file_named, QStringLiteral("\\1"));
    return line;
}

QString without_option_advice(QString text)
{
    static const QRegularExpression advice(
        QStringLiteral("[,;]?\\s*\\b(?:try|consider|set|use)\\b[^.\\n]*?(?:\\b[a-z_]+\\s*=\\s*[^\\s.,]+|"
                       "(?:increasing|setting|using|passing|disabling|enabling)\\s+[^.\\n]*)"),
        QRegularExpression::CaseInsensitiveOption);
    text.remove(advice);
    return text.trimmed();
}

DuckPath::DuckPath(const QString& path) : DuckPath(QStringList{path}) {}

DuckPath::DuckPath(const QStringList& paths)
{
    static const QRegularExpression pattern(QStringLiteral("[*?\\[\\]{}]"));
    for (const QString& path : paths) {
        const QString abs = QFileInfo(path).absoluteFilePath();
        if (!abs.contains(pattern)) {
            _paths << abs;
            continue;
        }
        const QString link = read_copy_folder() + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces)
                             + QLatin1Char('.') + QFileInfo(abs).suffix().remove(pattern);
        if (!QFile::link(abs, link)) {
            for (const QString& l : qAsConst(_links))
                QFile::remove(l);
            throw LVXException(QStringLiteral("Cannot make a link to %1").arg(abs));
        }
        _links << link;
        _paths << link;
    }
}

DuckPath::~DuckPath()
{
    for (const QString& link : qAsConst(_links))
        QFile::remove(link);
}

QString DuckPath::literal() const
{
    if (_paths.size() == 1)
        return qlit(_paths.first());
    QStringList lits;
    for (const QString& p : _paths)
        lits << qlit(p);
    return QLatin1Char('[') + lits.join(QStringLiteral(", ")) + QLatin1Char(']');
}

DataFramePtr ordered_frame(const QString& select_sql, const QStringList& names, bool frame_kinds)
{
    // A statement DuckDB cannot plan fails below with its own message.
    const QStringList ops = insert_plan(select_sql);
    if (!ops.isEmpty() && !keeps_row_order(ops))
        throw OrderNotKept(QStringLiteral("The read would not keep the file's rows in order (%1)")
                               .arg(ops.join(QStringLiteral(", "))));
    return frame_kinds ? DataFrame::from_frame_kinds(select_sql, names) : DataFrame::from_query(select_sql, {}, names);
}

int64_t count_of(Connection& con, const QString& sql, OPResult* r)
{
    duck::QueryResult q;
    *r = con.execute(sql, &q);
    if (r->error || q.row_count() != 1)
        return -1;
    const CellValue v = q.value(0, 0);
    if (const int64_t* n = std::get_if<int64_t>(&v))
        return *n;
    if (const double* d = std::get_if<double>(&v))
        return int64_t(*d);
    return 0;
}

QString empty_file_message(const QString& path)
{
    return QStringLiteral("Could not read the file '%1': the file is empty.").arg(QDir::toNativeSeparators(path));
}

QString not_text_message(const QString& path)
{
    return QStringLiteral("Could not read the file '%1': it is not text in UTF-8 or Latin-1 (a binary or UTF-16 file?).")
        .arg(QDir::toNativeSeparators(path));
}

Loaded load_with(const QString& source, const QString& path, const ReadSpec& spec, const QString& kind,
                 const QStringList& names)
{
    const bool top = spec.method == SamplingMethod::TOP && spec.sample_size >= 0;
    Loaded out;
    QString sql = QStringLiteral("SELECT * FROM %1").arg(source);
    if (top)
        sql += QStringLiteral(" LIMIT %1").arg(spec.sample_size);
    try {
        out.df = DataFrame::from_query(sql, {}, names);
        if (top) {
            auto con = FrameStore::instance().connection();
            OPResult r;
            out.total_rows = count_of(*con, QStringLiteral("SELECT count(*) FROM %1").arg(source), &r);
            if (r.error)
                throw UserError(r.details.value_or(r.msg));
        } else {
            out.total_rows = out.df->row_count();
            out.df = out.df->sample(spec.method, spec.sample_size, spec.seed);
        }
    } catch (const UserError& e) {
        throw read_failure(path, kind, e);
    }
    return out;
}

UserError read_failure(const QString& path, const QString& kind, const UserError& e)
{
    const QString msg = QString::fromUtf8(e.what());
    return UserError(QStringLiteral("Could not read the file '%1' as %2: %3\n\n%4")
                         .arg(QDir::toNativeSeparators(path), kind,
                              without_option_advice(first_line(msg.section(QStringLiteral(": "), 1))), msg));
}

} // namespace lumivorexcore::file_read
