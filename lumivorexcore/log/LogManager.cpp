/*
 * Sets up the engine's logger and routes each message to a rotating file, to standard error and to
 * the live captures. A message enters through a Logger method, passes the alive check, has the
 * debug mode brought up to date and then goes to the sinks, which filter by their own levels. The
 * manager is built on first use and clears the alive flag when destroyed, so later messages are
 * dropped before they reach it. Captures register with one dispatch sink that lives for the whole
 * process, so the logger's sink list stays fixed while threads log.
 */
#include "lumivorexcore/log/LogManager.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogFiles.h"
#include "lumivorexcore/result/Err.h"

#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumivorexcore {

namespace {

// The limit is per file: the current file plus three rotated ones come to about 20 MiB at most.
constexpr std::size_t kMaxLogBytes = 5 * 1024 * 1024;
constexpr std::size_t kLogFiles = 3;

// These names are the prefixes of captured lines; a level not listed here becomes "other".
const char* level_name(spdlog::level::level_enum l)
{
    switch (l) {
    case spdlog::level::debug: return "debug";
    case spdlog::level::info: return "info";
    case spdlog::level::warn: return "warning";
    case spdlog::level::err: return "error";
    default: return "other";
    }
}

} // namespace

// Collected records of one capture.
struct LogCapture::Sink {
    // Guarded by lines_mutex, since logging threads append while the capture's owner reads or
    // clears.
    QStringList lines;
    std::mutex lines_mutex;
};

namespace {

// A permanent sink that hands every record to the live captures. Captures
// come and go while other threads log, so they register here, under this
// sink's own lock, rather than in the logger's sink list.
class CaptureDispatchSink : public spdlog::sinks::sink {
public:
    // Holds the dispatcher's lock for the whole hand-over, so a capture cannot be removed while
    // its lines are being added. The lock order is the dispatcher first, then the capture.
    void log(const spdlog::details::log_msg& m) override
    {
        std::lock_guard<std::mutex> g(_mutex);
        if (_captures.empty())
            return;
        // The payload carries its own length and need not end in a zero byte. The line is built
        // once for all captures, as in "warning: disk full".
        const QString line = QString::fromLatin1(level_name(m.level)) + QStringLiteral(": ")
                             + QString::fromUtf8(m.payload.data(), int(m.payload.size()));
        for (auto* c : _captures) {
            std::lock_guard<std::mutex> lg(c->lines_mutex);
            c->lines << line;
        }
    }
    void flush() override {}
    // The pattern set on the logger reaches this sink too; ignoring it keeps captured lines in
    // their "<level>: <message>" form.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    void add(LogCapture::Sink* c)
    {
        std::lock_guard<std::mutex> g(_mutex);
        _captures.push_back(c);
    }
    void remove(LogCapture::Sink* c)
    {
        std::lock_guard<std::mutex> g(_mutex);
        _captures.erase(std::remove(_captures.begin(), _captures.end(), c), _captures.end());
    }

private:
    // Guards the list below, whose pointers are not owned: each must be removed before its
    // capture's sink is freed.
    std::mutex _mutex;
    std::vector<LogCapture::Sink*> _captures;
};

CaptureDispatchSink& capture_dispatch()
{
    static auto* sink = new CaptureDispatchSink; // lives as long as the logger that holds it
    return *sink;
}

} // namespace

bool log_files::make_owner_only_file(const QString& path)
{
    // O_APPEND without O_TRUNC leaves the content of an existing log as it is.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The mode given to open counts only for a new file, so an existing one needs this call to be
    // narrowed.
    const bool narrowed = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return narrowed;
}

bool log_files::make_owner_only_folder(const QString& path)
{
    // mkpath also succeeds for a folder that is already there. Only the last folder is narrowed,
    // not its parents.
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), 0700) == 0;
}

namespace {
// True while the log manager lives.
std::atomic<bool> g_log_alive{false};
} // namespace

LogManager::LogManager()
{
    std::vector<spdlog::sink_ptr> sinks;
    const QString dir = CoreDef::engine_dir() + QStringLiteral("/logs");
    _log_path = dir + QStringLiteral("/lumivorex.log");
    if (log_files::make_owner_only_folder(dir) || QFileInfo(dir).isDir()) {
        try {
            // Each file (the rotated ones are renamed from it) is made
            // owner-only before it is opened; older rotated files are
            // narrowed.
            for (std::size_t i = 1; i <= kLogFiles; ++i) {
                // calc_filename puts the index before the extension, so index 1 gives
                // "lumivorex.1.log".
                const QString rotated = QString::fromStdString(spdlog::sinks::rotating_file_sink_mt::calc_filename(
                    QFile::encodeName(_log_path).toStdString(), i));
                if (QFileInfo::exists(rotated))
                    log_files::make_owner_only_file(rotated);
            }
            spdlog::file_event_handlers owner_only;
            // Runs before every opening of the log, including the one that follows a rotation.
            owner_only.before_open = [](const spdlog::filename_t& name) {
                log_files::make_owner_only_file(QFile::decodeName(QByteArray::fromStdString(name)));
            };
            auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                QFile::encodeName(_log_path).toStdString(), kMaxLogBytes, kLogFiles, false, owner_only);
            sinks.push_back(file);
        } catch (const std::exception& e) {
            // An exception from the file sink ends here, so the logger is still built with its
            // other sinks.
            std::fprintf(stderr, "Cannot open the log file %s: %s\n", qPrintable(_log_path), e.what());
        }
    } else {
        std::fprintf(stderr, "Cannot create the log folder %s\n", qPrintable(dir));
    }
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    // Never deleted: the logger owns it through a non-owning shared_ptr.
    sinks.push_back(std::shared_ptr<spdlog::sinks::sink>(&capture_dispatch(), [](spdlog::sinks::sink*) {}));
    _impl = std::make_shared<spdlog::logger>("lumivorex", sinks.begin(), sinks.end());
    _impl->set_level(spdlog::level::debug);
    _impl->set_pattern("%Y-%m-%d %H:%M:%S.%e [%l] [%t] %v");
    // Warnings and errors are flushed at once; lower levels may wait in the file's buffer.
    _impl->flush_on(spdlog::level::warn);
    _logger.reset(new Logger(_impl));
    // Needs _impl, whose sinks it walks. The alive flag comes last, so a message logged during
    // construction returns early instead of re-entering log_manager_glbl().
    _apply_debug_mode(CoreDef::DEBUG);
    g_log_alive = true;
}

Logger& LogManager::get_logger() { return *_logger; }

void LogManager::_apply_debug_mode(bool debug)
{
    std::lock_guard<std::mutex> g(_mutex);
    // The starting value -1 equals neither 0 nor 1, so the first call does set the levels.
    if (_debug_applied == int(debug))
        return;
    _debug_applied = int(debug);
    for (auto& s : _impl->sinks()) {
        // Captures get the same records in both modes, so this sink's level does not follow the
        // debug flag.
        if (s.get() == &capture_dispatch()) {
            s->set_level(spdlog::level::trace);
            continue;
        }
        const bool is_stderr = bool(std::dynamic_pointer_cast<spdlog::sinks::stderr_sink_mt>(s));
        if (is_stderr)
            s->set_level(debug ? spdlog::level::debug : spdlog::level::off);
        else
            s->set_level(debug ? spdlog::level::debug : spdlog::level::info);
    }
}

void Logger::_log(int level, const QString& msg, bool exc_info)
{
    // Must come before log_manager_glbl(), which would otherwise hand out a destroyed manager at
    // exit.
    if (!g_log_alive)
        return;
    log_manager_glbl()._apply_debug_mode(CoreDef::DEBUG);
    QString text = msg;
    if (exc_info) {
        const QString tb = Err::get_err_traceback();
        if (!tb.isEmpty())
            text += QLatin1Char('\n') + tb;
    }
    // The text is passed as an argument, not as the format, so braces in a message are written as
    // they stand.
    _impl->log(static_cast<spdlog::level::level_enum>(level), "{}", text.toStdString());
}

void Logger::debug(const QString& msg, bool exc_info) { _log(spdlog::level::debug, msg, exc_info); }
void Logger::info(const QString& msg, bool exc_info) { _log(spdlog::level::info, msg, exc_info); }
void Logger::warning(const QString& msg, bool exc_info) { _log(spdlog::level::warn, msg, exc_info); }
void Logger::error(const QString& msg, bool exc_info) { _log(spdlog::level::err, msg, exc_info); }

LogCapture::LogCapture() : _sink(std::make_shared<Sink>())
{
    log_manager_glbl(); // the dispatcher is installed with the logger
    capture_dispatch().add(_sink.get());
}

// Waits for the dispatcher's lock, so a record being handed over is finished before the sink is
// freed.
LogCapture::~LogCapture() { capture_dispatch().remove(_sink.get()); }

QStringList LogCapture::records() const
{
    std::lock_guard<std::mutex> g(_sink->lines_mutex);
    return _sink->lines;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> g(_sink->lines_mutex);
    _sink->lines.clear();
}

LogManager::~LogManager() { g_log_alive = false; }

LogManager& log_manager_glbl()
{
    static LogManager instance;
    return instance;
}

} // namespace lumivorexcore
