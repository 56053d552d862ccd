#pragma once
// The engine's in-process database that holds every frame's table.
#include "lumivorexcore/frame/DuckDb.h"

#include <QString>
#include <QStringList>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace lumivorexcore {

// Process-wide owner of the frames' database. A DuckDB connection must not
// be used by two threads at once, so callers borrow one for the length of a
// task from a pool: every thread gets its own while it holds the lease.
class FrameStore {
public:
    static FrameStore& instance();
    // Starts opening the store on a thread of its own, once per process, and
    // returns at once: the first task that needs it then finds it open, or
    // waits for the opening already under way.
    static void open_in_background();
    ~FrameStore();
    FrameStore(const FrameStore&) = delete;
    FrameStore& operator=(const FrameStore&) = delete;

    // Lets another thread stop the engine work of one task: while a Scope
    // of it is alive on a thread, the connections leased there are known to
    // it; cancel() interrupts their running statements, and a lease asked
    // for afterwards throws UserError. A connection leased under it after
    // cancel() is not used again.
    class Cancellable {
    public:
        void cancel();
        // The one whose Scope is alive on this thread, if any: for a Scope
        // of the same task on the threads it starts.
        static std::shared_ptr<Cancellable> current();

        class Scope {
        public:
            explicit Scope(std::shared_ptr<Cancellable> cancellable);
            ~Scope();
            Scope(const Scope&) = delete;
            Scope& operator=(const Scope&) = delete;

        private:
            std::shared_ptr<Cancellable> _previous;
        };

    private:
        friend class FrameStore;
        std::mutex _mutex;
        bool _cancelled = false;
        std::vector<duck::Connection*> _running;
    };

    // A borrowed connection, given back to the pool when the lease ends.
    class Lease {
    public:
        Lease(Lease&& o) noexcept
            : _store(o._store), _con(std::move(o._con)), _cancellable(std::move(o._cancellable))
        {
        }
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        duck::Connection& operator*() const { return *_con; }
        duck::Connection* operator->() const { return _con.get(); }

    private:
        friend class FrameStore;
        Lease(FrameStore* store, std::unique_ptr<duck::Connection> con) : _store(store), _con(std::move(con)) {}
        FrameStore* _store;
        std::unique_ptr<duck::Connection> _con;
        std::shared_ptr<Cancellable> _cancellable; // the leasing thread's, if any
    };

    Lease connection();
    // Forgets the statements kept by the connections (see
    // Connection::execute_cached) whose text contains `text`: at once on the
    // idle ones, when given back on the leased ones.
    void forget_statements(const QString& text);
    // A table name no other frame uses.
    QString new_table_name();
    // The SQL reference of a new frame table named `name`: in the file-backed
    // database while a FileBacked scope is alive on this thread (and that
    // database could be opened), else in memory.
    QString new_table_ref(const QString& name) const;
    // True when `ref` (from new_table_ref) names a table of the file-backed database.
    bool is_file_backed(const QString& ref) const;
    // Gives the file space of dropped file-backed tables back (best effort).
    void reclaim_file_space();

    // While alive, the frame tables made on this thread by
    // DataFrame::from_query go to the file-backed database. Its table data is
    // written compressed as it is produced and read back through the OS's
    // file cache, so a large frame is never held whole and uncompressed in
    // the process's memory while it is made.
    class FileBacked {
    public:
        // `on` false: tables made in the scope stay in memory.
        explicit FileBacked(bool on = true);
        ~FileBacked();
        FileBacked(const FileBacked&) = delete;
        FileBacked& operator=(const FileBacked&) = delete;

    private:
        bool _previous;
    };
    // While one is alive, the engine runs every statement, in every
    // connection, on one thread; the count it had comes back when the last
    // ends. A statement's work then stays with one thread, and with the
    // allocator arena of that thread: a read of long records freed its
    // batches of values on one thread and took the next on another, which
    // left each arena a batch's memory freed but kept. Statements run
    // meanwhile elsewhere are slower, never otherwise.
    class OneThread {
    public:
        // `on` false: nothing changes.
        explicit OneThread(bool on = true);
        ~OneThread();
        OneThread(const OneThread&) = delete;
        OneThread& operator=(const OneThread&) = delete;

    private:
        bool _on;
    };
    // The number of threads the engine runs statements on; 0 when unknown.
    static int64_t engine_threads();
    // False once the store has been destroyed at exit.
    static bool alive();
    // The memory the system can give without swapping (MemAvailable), in
    // bytes; 0 when unknown.
    static int64_t available_memory();
    // The machine's memory, in bytes; 0 when unknown.
    static int64_t physical_memory();
    // The engine's share of the machine's memory, in bytes (its memory
    // limit and the copies for windows together); 0 when unknown.
    static int64_t engine_share();
    // Keeps the engine's memory and the columns copied for windows
    // (duck::CopiedColumn::bytes_held()) within the engine's share of the
    // machine's memory: the engine's limit is lowered by the copies' bytes,
    // to half its share at most. Call when copies were made or dropped.
    static void fit_memory_limit();
    // Has the engine, and this process's allocator, give the system back the
    // memory they freed but keep for reuse (e.g. before a large allocation
    // of this process's own).
    static void give_back_freed_memory();
    // The same on a thread of the store's own, returning at once: for the
    // end of work that freed much (a table of many rows made), so that the
    // next does not add its own memory to what this one left for reuse.
    // Asks made while one runs are served by one more.
    static void give_back_freed_memory_soon();

    // The QTemporaryDir template of a work folder of this process in the
    // engine's temporary folder (made if missing): "<kind>-<pid>-XXXXXX",
    // `kind` being "ws-save" or "ws-open". The folders of processes that
    // ended without removing them (a crash) are removed when the next store
    // opens, as are the store folders ("duckdb-<pid>") they left.
    static QString process_temp_template(const QString& kind);

private:
    FrameStore();
    // Sets the engine's memory limit (under _limit_mutex).
    void set_limit(int64_t limit);
    void give_back(std::unique_ptr<duck::Connection> con);
    void run_give_backs();

    std::shared_ptr<duck::Database> _db;
    int64_t _engine_share = 0; // bytes; 0 when the machine's memory is unknown
    std::mutex _limit_mutex;
    int64_t _limit = 0; // the engine's memory limit set last, in bytes
    // give_back_freed_memory_soon()'s thread, started at its first ask.
    std::mutex _give_mutex;
    std::condition_variable _give_wake;
    bool _give_wanted = false, _stopping = false;
    std::thread _giver;
    // The OneThread scopes alive, and the engine's thread count before the first.
    std::mutex _threads_mutex;
    int _one_thread_scopes = 0;
    int64_t _threads_before = 0;
    QString _file;    // the file-backed database; empty when it could not be opened
    QString _catalog; // its quoted catalog name
    std::mutex _mutex;
    std::vector<std::unique_ptr<duck::Connection>> _free;
    // The leased connections, with what forget_statements asked meanwhile.
    std::unordered_map<const duck::Connection*, QStringList> _leased;
};

} // namespace lumivorexcore
