#include "lumivorexcore/frame/FrameStore.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/OSHelper.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef Q_OS_UNIX
#include <signal.h>
#include <unistd.h>
#endif

namespace lumivorexcore {

namespace {
std::atomic<bool> g_alive{false};
std::atomic<uint64_t> g_table_counter{0};
thread_local bool t_file_backed = false;

// The engine's setting `name` as `con` reads it; null when it cannot be read.
duck::Value engine_setting(duck::Connection& con, const char* name)
{
    duck::QueryResult q;
    if (con.execute(QStringLiteral("SELECT current_setting('%1')").arg(QLatin1String(name)), &q).error
        || q.row_count() != 1)
        return {};
    return q.value(0, 0);
}
thread_local std::shared_ptr<FrameStore::Cancellable> t_cancellable;

// Kinds of per-process entry in the engine's temporary folder: the store's
// own folder ("duckdb-<pid>"), the work folders of process_temp_template
// ("<kind>-<pid>-XXXXXX"), the Python worker's exchange files
// ("pyx-<pid>-<n>-in", "-out") and the file readers' copies ("read-<pid>").
const QStringList& process_folder_kinds()
{
    static const QStringList kinds{QStringLiteral("duckdb"), QStringLiteral("ws-save"), QStringLiteral("ws-open"),
                                   QStringLiteral("pyx"), QStringLiteral("read")};
    return kinds;
}

// Removes the per-process folders and files of processes that no longer run:
// what a crashed run left behind (its frame file, spilled blocks, half-written
// worksheet files, frames on their way to the Python worker).
void remove_stale_process_folders(const QString& temp_folder)
{
#ifdef Q_OS_UNIX
    static const QRegularExpression name(
        QStringLiteral("^(%1)-([0-9]+)(-.*)?$").arg(process_folder_kinds().join(QLatin1Char('|'))));
    const QStringList entries =
        QDir(temp_folder).entryList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString& entry : entries) {
        const QRegularExpressionMatch m = name.match(entry);
        if (!m.hasMatch())
            continue;
        bool numeric = false;
        const qint64 pid = m.captured(2).toLongLong(&numeric);
        if (!numeric || pid <= 0 || pid == QCoreApplication::applicationPid())
            continue;
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue; // still running, or not ours to know
        const QString path = temp_folder + QLatin1Char('/') + entry;
        if (QFileInfo(path).isDir())
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
#else
    Q_UNUSED(temp_folder);
#endif
}
} // namespace

FrameStore& FrameStore::instance()
{
    static FrameStore store;
    return store;
}

bool FrameStore::alive() { return g_alive.load(); }

void FrameStore::open_in_background()
{
    // The future is kept so that the process's exit waits for an opening
    // still under way.
    static std::once_flag once;
    static std::future<void> opening;
    std::call_once(once, [] { opening = std::async(std::launch::async, [] { instance(); }); });
}

QString FrameStore::process_temp_template(const QString& kind)
{
    Q_ASSERT(process_folder_kinds().contains(kind));
    const QString root = CoreDef::TEMP_FOLDER();
    CoreDef::make_private_folder(root);
    return root + QStringLiteral("/%1-%2-XXXXXX").arg(kind).arg(QCoreApplication::applicationPid());
}

int64_t FrameStore::available_memory()
{
    QFile f(QStringLiteral("/proc/meminfo"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("MemAvailable:"))
            return line.mid(13).trimmed().split(' ').first().toLongLong() * 1024;
    return 0;
}

int64_t FrameStore::physical_memory()
{
#ifdef Q_OS_UNIX
    const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0)
        return int64_t(pages) * int64_t(page_size);
#endif
    return 0;
}

int64_t FrameStore::engine_share() { return alive() ? instance()._engine_share : 0; }

void FrameStore::fit_memory_limit()
{
    if (!alive())
        return;
    FrameStore& store = instance();
    if (store._engine_share <= 0)
        return;
    std::lock_guard<std::mutex> lock(store._limit_mutex);
    const int64_t limit =
        std::max(store._engine_share - duck::CopiedColumn::bytes_held(), store._engine_share / 2);
    if (std::llabs(limit - store._limit) >= (int64_t(64) << 20))
        store.set_limit(limit);
}

void FrameStore::give_back_freed_memory()
{
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
    if (!alive())
        return;
    FrameStore& store = instance();
    std::lock_guard<std::mutex> lock(store._limit_mutex);
    // Setting the engine's limit, even to the same, has it flush its
    // allocator's caches: the limit in force is set again as it stands.
    const Cancellable::Scope scope(nullptr); // also in a cancelled task
    auto con = store.connection();
    const duck::Value value = engine_setting(*con, "memory_limit");
    if (const auto* limit = std::get_if<QString>(&value))
        con->execute(QStringLiteral("SET memory_limit = %1").arg(duck::Connection::quote_literal(*limit)));
}

void FrameStore::give_back_freed_memory_soon()
{
    if (!alive())
        return;
    FrameStore& store = instance();
    {
        std::lock_guard<std::mutex> lock(store._give_mutex);
        if (store._stopping)
            return;
        store._give_wanted = true;
        if (!store._giver.joinable())
            store._giver = std::thread([&store] { store.run_give_backs(); });
    }
    store._give_wake.notify_one();
}

void FrameStore::run_give_backs()
{
    std::unique_lock<std::mutex> lock(_give_mutex);
    for (;;) {
        _give_wake.wait(lock, [this] { return _give_wanted || _stopping; });
        if (_stopping)
            return;
        _give_wanted = false;
        lock.unlock();
        give_back_freed_memory();
        lock.lock();
    }
}

void FrameStore::set_limit(int64_t limit)
{
    const Cancellable::Scope scope(nullptr); // also in a cancelled task
    auto con = connection();
    if (!con->execute(QStringLiteral("SET memory_limit = '%1MiB'").arg(limit >> 20)).error)
        _limit = limit;
}

FrameStore::FrameStore() : _db(std::make_shared<duck::Database>())
{
    duck::Connection con(_db);
    // Large frames spill to the engine's temporary folder, not the working folder.
    const QString temp = CoreDef::TEMP_FOLDER() + QStringLiteral("/duckdb-%1").arg(QCoreApplication::applicationPid());
    con.execute(QStringLiteral("SET temp_directory = %1").arg(duck::Connection::quote_literal(temp)));
    // Loaded files go to a database file of their own in the same folder;
    // without it they stay in memory.
    const QString file = temp + QStringLiteral("/frames.duckdb");
    remove_stale_process_folders(CoreDef::TEMP_FOLDER());
    QFile::remove(file);
    QFile::remove(file + QStringLiteral(".wal"));
    // Loaded data are the user's alone: the folders are 0700, the file 0600.
    if (CoreDef::make_private_folder(CoreDef::TEMP_FOLDER()) && CoreDef::make_private_folder(temp)
        && !con.execute(QStringLiteral("ATTACH %1 AS lvx_file_store").arg(duck::Connection::quote_literal(file))).error) {
        QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        _file = file;
        _catalog = duck::Connection::quote_identifier(QStringLiteral("lvx_file_store"));
        // A checkpoint after each new table would write it a second time; the
        // space of dropped tables is given back by reclaim_file_space().
        con.execute(QStringLiteral("SET checkpoint_threshold = '1GB'"));
    } else {
        log_manager_glbl().get_logger().warning(
            QStringLiteral("Could not open the frame store file %1; loaded files are kept in memory").arg(file));
    }
    con.execute(QStringLiteral("SET preserve_insertion_order = true"));
#ifdef Q_OS_UNIX
    // Frames beyond the engine's share of the memory spill to the temporary
    // folder above; the rest is left to the application and its Python
    // worker (the engine's default would take 80% of it).
    if (const int64_t physical = physical_memory(); physical > 0) {
        _engine_share = std::max<int64_t>(int64_t(double(physical) * 0.6), int64_t(256) << 20);
        _limit = _engine_share;
        con.execute(QStringLiteral("SET memory_limit = '%1MiB'").arg(_limit >> 20));
    }
    // The engine starts a thread for each core of the machine; a process
    // kept to fewer cores (taskset, a container's cpuset) would run several
    // on each, each with its own read buffers.
    if (const int cores = OSHelper::usable_cores(); cores < QThread::idealThreadCount())
        con.execute(QStringLiteral("SET threads = %1").arg(cores));
#endif
    // Setting up a scan of dictionary-FSST string segments cost more than
    // half of reading a few grid rows from a large frame; plain string
    // segments read them directly, for a little more memory.
    con.execute(QStringLiteral("SET disabled_compression_methods = 'dict_fsst'"));
    g_alive = true;
}

FrameStore::~FrameStore()
{
    {
        std::lock_guard<std::mutex> lock(_give_mutex);
        _stopping = true;
    }
    _give_wake.notify_one();
    if (_giver.joinable())
        _giver.join();
    g_alive = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _free.clear();
    }
    _db.reset();
    if (!_file.isEmpty()) {
        QFile::remove(_file);
        QFile::remove(_file + QStringLiteral(".wal"));
        QDir().rmdir(QFileInfo(_file).path());
    }
}

FrameStore::Lease::~Lease()
{
    if (_cancellable && _con) {
        std::lock_guard<std::mutex> lock(_cancellable->_mutex);
        auto& running = _cancellable->_running;
        running.erase(std::remove(running.begin(), running.end(), _con.get()), running.end());
        // A connection that may have been interrupted is not used again.
        if (_cancellable->_cancelled) {
            if (_store) {
                std::lock_guard<std::mutex> store_lock(_store->_mutex);
                _store->_leased.erase(_con.get());
            }
            _con.reset();
        }
    }
    if (_con && _store && g_alive)
        _store->give_back(std::move(_con));
}

FrameStore::Lease FrameStore::connection()
{
    std::unique_ptr<duck::Connection> con;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_free.empty()) {
            con = std::move(_free.back());
            _free.pop_back();
        }
    }
    if (!con) {
        con = std::make_unique<duck::Connection>(_db);
        // Time-zone-aware values are read as UTC.
        con->execute(QStringLiteral("SET TimeZone = 'UTC'"));
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _leased[con.get()];
    }
    Lease lease(this, std::move(con));
    if (t_cancellable) {
        std::lock_guard<std::mutex> lock(t_cancellable->_mutex);
        if (t_cancellable->_cancelled)
            throw UserError(QStringLiteral("The operation was cancelled."));
        t_cancellable->_running.push_back(lease._con.get());
        lease._cancellable = t_cancellable;
    }
    return lease;
}

void FrameStore::Cancellable::cancel()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _cancelled = true;
    for (duck::Connection* con : _running)
        con->interrupt();
}

std::shared_ptr<FrameStore::Cancellable> FrameStore::Cancellable::current() { return t_cancellable; }

FrameStore::Cancellable::Scope::Scope(std::shared_ptr<Cancellable> cancellable) : _previous(std::move(t_cancellable))
{
    t_cancellable = std::move(cancellable);
}

FrameStore::Cancellable::Scope::~Scope() { t_cancellable = std::move(_previous); }

void FrameStore::give_back(std::unique_ptr<duck::Connection> con)
{
    if (!g_alive)
        return;
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _leased.find(con.get());
    if (it != _leased.end()) {
        for (const QString& text : it->second)
            con->forget_cached(text);
        _leased.erase(it);
    }
    _free.push_back(std::move(con));
}

void FrameStore::forget_statements(const QString& text)
{
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto& con : _free)
        con->forget_cached(text);
    for (auto& [con, texts] : _leased)
        texts << text;
}

QString FrameStore::new_table_name() { return QStringLiteral("lvx_frame_%1").arg(++g_table_counter); }

QString FrameStore::new_table_ref(const QString& name) const
{
    const QString table = duck::Connection::quote_identifier(name);
    return t_file_backed && !_catalog.isEmpty() ? _catalog + QStringLiteral(".main.") + table : table;
}

bool FrameStore::is_file_backed(const QString& ref) const
{
    return !_catalog.isEmpty() && ref.startsWith(_catalog + QLatin1Char('.'));
}

void FrameStore::reclaim_file_space()
{
    if (_catalog.isEmpty())
        return;
    // Refused while another statement writes; a later call catches up.
    auto con = connection();
    con->execute(QStringLiteral("CHECKPOINT ") + _catalog);
}

int64_t FrameStore::engine_threads()
{
    const duck::Value threads = engine_setting(*instance().connection(), "threads");
    const auto* n = std::get_if<int64_t>(&threads);
    return n ? *n : 0;
}

FrameStore::OneThread::OneThread(bool on) : _on(on)
{
    if (!_on)
        return;
    FrameStore& store = instance();
    std::lock_guard<std::mutex> lock(store._threads_mutex);
    if (store._one_thread_scopes++ > 0)
        return;
    const Cancellable::Scope scope(nullptr); // also in a cancelled task
    store._threads_before = engine_threads();
    if (store._threads_before > 1)
        store.connection()->execute(QStringLiteral("SET threads = 1"));
}

FrameStore::OneThread::~OneThread()
{
    if (!_on || !alive())
        return;
    FrameStore& store = instance();
    std::lock_guard<std::mutex> lock(store._threads_mutex);
    if (--store._one_thread_scopes > 0 || store._threads_before <= 1)
        return;
    const Cancellable::Scope scope(nullptr);
    store.connection()->execute(QStringLiteral("SET threads = %1").arg(store._threads_before));
}

FrameStore::FileBacked::FileBacked(bool on) : _previous(t_file_backed) { t_file_backed = on; }

FrameStore::FileBacked::~FileBacked() { t_file_backed = _previous; }

} // namespace lumivorexcore
