#include "lumivorexcore/pyworker/SentColumnFiles.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/FrameStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace lumivorexcore {

namespace {
std::atomic<uint64_t> g_kept_counter{0};

bool in_current_folder(const QString& path)
{
    return QFileInfo(path).absolutePath() == QFileInfo(CoreDef::TEMP_FOLDER()).absoluteFilePath();
}
} // namespace

KeptColumn::~KeptColumn() { QFile::remove(path); }

SentColumnFiles& SentColumnFiles::instance()
{
    static SentColumnFiles files;
    return files;
}

SentColumnFiles::~SentColumnFiles() { clear(); }

int64_t SentColumnFiles::budget() const
{
    if (const int64_t set = _budget.load(); set >= 0)
        return set;
    const int64_t share = FrameStore::engine_share();
    return share > 0 ? share / 4 : int64_t(1) << 30;
}

void SentColumnFiles::set_budget(int64_t bytes)
{
    std::vector<std::shared_ptr<const KeptColumn>> dropped;
    std::lock_guard<std::mutex> lock(_mutex);
    _budget = bytes;
    trim_locked(0, &dropped);
}

int64_t SentColumnFiles::bytes()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _bytes;
}

void SentColumnFiles::drop_gone()
{
    std::vector<std::shared_ptr<const KeptColumn>> dropped;
    std::lock_guard<std::mutex> lock(_mutex);
    trim_locked(-1, &dropped);
}

void SentColumnFiles::clear()
{
    std::unordered_map<QString, Entry> dropped;
    std::lock_guard<std::mutex> lock(_mutex);
    dropped.swap(_kept);
    _bytes = 0;
}

std::shared_ptr<const KeptColumn> SentColumnFiles::find(const DataFrame::ColumnIdentity& id, const QString& dtype,
                                                        int64_t rows)
{
    std::shared_ptr<const KeptColumn> dropped;
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _kept.find(id.key);
    if (it == _kept.end())
        return nullptr;
    const KeptColumn& c = *it->second.column;
    // A file removed from outside (the folder cleaned) is made again.
    if (it->second.alive.expired() || !in_current_folder(c.path) || !QFile::exists(c.path)) {
        dropped = std::move(it->second.column);
        _bytes -= dropped->bytes;
        _kept.erase(it);
        return nullptr;
    }
    if (c.dtype != dtype || c.rows != rows)
        return nullptr;
    it->second.sent = ++_clock;
    return it->second.column;
}

std::shared_ptr<KeptColumn> SentColumnFiles::make(const DataFrame::ColumnIdentity& id, const QString& dtype,
                                                  int64_t rows, int64_t bytes)
{
    if (id.key.isEmpty() || id.alive.expired() || rows < MIN_ROWS || bytes > budget())
        return nullptr;
    const QString dir = CoreDef::TEMP_FOLDER();
    if (!QDir().mkpath(dir))
        return nullptr;
    const QString path = dir + QStringLiteral("/pyx-%1-k%2").arg(QCoreApplication::applicationPid()).arg(++g_kept_counter);
    return std::make_shared<KeptColumn>(path, dtype, rows);
}

void SentColumnFiles::keep(const DataFrame::ColumnIdentity& id, std::shared_ptr<const KeptColumn> column)
{
    std::vector<std::shared_ptr<const KeptColumn>> dropped;
    std::lock_guard<std::mutex> lock(_mutex);
    if (column->bytes > budget() || id.alive.expired())
        return;
    if (const auto it = _kept.find(id.key); it != _kept.end()) {
        // Another call kept the same values meanwhile: the newer file stands.
        _bytes -= it->second.column->bytes;
        dropped.push_back(std::move(it->second.column));
        _kept.erase(it);
    }
    trim_locked(column->bytes, &dropped);
    _bytes += column->bytes;
    _kept.emplace(id.key, Entry{id.alive, std::move(column), ++_clock});
}

void SentColumnFiles::trim_locked(int64_t more, std::vector<std::shared_ptr<const KeptColumn>>* out)
{
    for (auto it = _kept.begin(); it != _kept.end();) {
        if (it->second.alive.expired()) {
            _bytes -= it->second.column->bytes;
            out->push_back(std::move(it->second.column));
            it = _kept.erase(it);
        } else {
            ++it;
        }
    }
    const int64_t limit = budget();
    while (more >= 0 && !_kept.empty() && _bytes + more > limit) {
        auto oldest = _kept.begin();
        for (auto it = _kept.begin(); it != _kept.end(); ++it)
            if (it->second.sent < oldest->second.sent)
                oldest = it;
        _bytes -= oldest->second.column->bytes;
        out->push_back(std::move(oldest->second.column));
        _kept.erase(oldest);
    }
}

} // namespace lumivorexcore
