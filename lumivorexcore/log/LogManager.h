#pragma once
#include <QString>
#include <QStringList>
#include <memory>
#include <mutex>

namespace spdlog {
class logger;
}

namespace lumivorexcore {

// A logger usable from any thread. With `exc_info` true the traceback of the
// exception being handled is appended to the message.
class Logger {
public:
    void debug(const QString& msg, bool exc_info = false);
    void info(const QString& msg, bool exc_info = false);
    void warning(const QString& msg, bool exc_info = false);
    void error(const QString& msg, bool exc_info = false);

private:
    friend class LogManager;
    explicit Logger(std::shared_ptr<spdlog::logger> impl) : _impl(std::move(impl)) {}
    void _log(int level, const QString& msg, bool exc_info);
    std::shared_ptr<spdlog::logger> _impl;
};

// Collects every record (all levels) logged, from any thread, while it
// lives; for tests. Captures may come and go while other threads log.
class LogCapture {
public:
    struct Sink;
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Records as "<level>: <message>", level one of debug, info, warning, error.
    QStringList records() const;
    QString text() const { return records().join('\n'); }
    void clear();

private:
    std::shared_ptr<Sink> _sink;
};

// Owns the engine's log: a per-user file (info and above; debug too in debug
// mode) and, in debug mode, the standard error stream.
class LogManager {
public:
    LogManager();
    // Records logged after it (by a thread still running at exit) are dropped.
    ~LogManager();
    Logger& get_logger();
    // The log file's path.
    QString log_path() const { return _log_path; }

private:
    friend class Logger;
    void _apply_debug_mode(bool debug);
    std::shared_ptr<spdlog::logger> _impl;
    std::unique_ptr<Logger> _logger;
    QString _log_path;
    std::mutex _mutex;
    int _debug_applied = -1;
};

LogManager& log_manager_glbl();

} // namespace lumivorexcore
