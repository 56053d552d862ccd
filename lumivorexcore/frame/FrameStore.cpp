#include "lumivorexcore/frame/FrameStore.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/result/Err.h"

#include <QCoreApplication>
#include <atomic>

namespace lumivorexcore {

namespace {
std::atomic<bool> g_alive{false};
std::atomic<uint64_t> g_table_counter{0};
} // namespace

FrameStore& FrameStore::instance()
{
    static FrameStore store;
    return store;
}

bool FrameStore::alive() { return g_alive.load(); }

FrameStore::FrameStore() : _db(std::make_shared<duck::Database>())
{
    duck::Connection con(_db);
    // Large frames spill to the engine's temporary folder, not the working folder.
    const QString temp = CoreDef::TEMP_FOLDER() + QStringLiteral("/duckdb-%1").arg(QCoreApplication::applicationPid());
    con.execute(QStringLiteral("SET temp_directory = %1").arg(duck::Connection::quote_literal(temp)));
    con.execute(QStringLiteral("SET preserve_insertion_order = true"));
    // Setting up a scan of dictionary-FSST string segments cost more than
    // half of reading a few grid rows from a large frame; plain string
    // segments read them directly, for a little more memory.
    con.execute(QStringLiteral("SET disabled_compression_methods = 'dict_fsst'"));
    g_alive = true;
}

FrameStore::~FrameStore()
{
    g_alive = false;
    std::lock_guard<std::mutex> lock(_mutex);
    _free.clear();
}

FrameStore::Lease::~Lease()
{
    if (_con && _store && g_alive)
        _store->give_back(std::move(_con));
}

FrameStore::Lease FrameStore::connection()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_free.empty()) {
            auto con = std::move(_free.back());
            _free.pop_back();
            return Lease(this, std::move(con));
        }
    }
    auto con = std::make_unique<duck::Connection>(_db);
    // Time-zone-aware values are read as UTC.
    con->execute(QStringLiteral("SET TimeZone = 'UTC'"));
    return Lease(this, std::move(con));
}

void FrameStore::give_back(std::unique_ptr<duck::Connection> con)
{
    if (!g_alive)
        return;
    std::lock_guard<std::mutex> lock(_mutex);
    _free.push_back(std::move(con));
}

void FrameStore::forget_statements(const QString& text)
{
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto& con : _free)
        con->forget_cached(text);
}

QString FrameStore::new_table_name() { return QStringLiteral("lvx_frame_%1").arg(++g_table_counter); }

} // namespace lumivorexcore
