#pragma once
// The engine's in-process database that holds every frame's table.
#include "lumivorexcore/frame/DuckDb.h"

#include <QString>
#include <memory>
#include <mutex>
#include <vector>

namespace lumivorexcore {

// Process-wide owner of the frames' database. A DuckDB connection must not
// be used by two threads at once, so callers borrow one for the length of a
// task from a pool: every thread gets its own while it holds the lease.
class FrameStore {
public:
    static FrameStore& instance();
    ~FrameStore();
    FrameStore(const FrameStore&) = delete;
    FrameStore& operator=(const FrameStore&) = delete;

    // A borrowed connection, given back to the pool when the lease ends.
    class Lease {
    public:
        Lease(Lease&& o) noexcept : _store(o._store), _con(std::move(o._con)) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        duck::Connection& operator*() const { return *_con; }
        duck::Connection* operator->() const { return _con.get(); }

    private:
        friend class FrameStore;
        Lease(FrameStore* store, std::unique_ptr<duck::Connection> con) : _store(store), _con(std::move(con)) {}
        FrameStore* _store;
        std::unique_ptr<duck::Connection> _con;
    };

    Lease connection();
    // Forgets the statements kept by the idle connections (see
    // Connection::execute_cached) whose text contains `text`.
    void forget_statements(const QString& text);
    // A table name no other frame uses.
    QString new_table_name();
    // False once the store has been destroyed at exit.
    static bool alive();

private:
    FrameStore();
    void give_back(std::unique_ptr<duck::Connection> con);

    std::shared_ptr<duck::Database> _db;
    std::mutex _mutex;
    std::vector<std::unique_ptr<duck::Connection>> _free;
};

} // namespace lumivorexcore
