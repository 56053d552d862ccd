/*
 * Maps a column's identity to a file already holding its values, and recycles the files of dropped
 * columns as spares. The calls fit together as find, on null make, the writing of the file by the
 * caller, then keep. Releasing the last pointer to a column runs its destructor, which comes back
 * through let_go and may take _mutex, so no column may be destroyed while that mutex is held.
 * Dropped columns and paths are therefore collected in locals declared before the lock, which are
 * destroyed after it is released. The budget is atomic, so it can be read with or without the
 * mutex.
 */
#include "lumivorexcore/pyworker/SentColumnFiles.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/frame/FrameStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace lumivorexcore {

namespace {
// Numbers both kept names (-k) and spare names (-s); together with the process id it keeps names
// distinct across threads and across engines sharing a folder.
std::atomic<uint64_t> g_kept_counter{0};
// Set once the files are gone (the process ending): a column let go after
// that removes its file.
std::atomic<bool> g_closed{false};

// Files to remove once the lock is let go (declared before it).
struct FilesToRemove {
    ~FilesToRemove()
    {
        for (const QString& p : paths)
            QFile::remove(p);
    }
    std::vector<QString> paths;
};

// Compares absolute paths as text, without resolving symbolic links. The folder is read at each
// call, so after it changes find drops the columns of the old one and make removes its spares.
bool in_current_folder(const QString& path)
{
    return QFileInfo(path).absolutePath() == QFileInfo(CoreDef::TEMP_FOLDER()).absoluteFilePath();
}
} // namespace

KeptColumn::~KeptColumn()
{
    // Once the singleton is closing it must not be called, so the file is removed directly. A
    // column from make has bytes 0 until its size is filled in, so one abandoned before that is
    // deleted and not offered as a spare.
    if (g_closed.load())
        QFile::remove(path);
    else
        SentColumnFiles::instance().let_go(path, bytes, bytes > 0 && !_left_mapped.load());
}

SentColumnFiles& SentColumnFiles::instance()
{
    static SentColumnFiles files;
    return files;
}

SentColumnFiles::~SentColumnFiles()
{
    // Set before clear, so that the columns released there delete their files instead of turning
    // into spares.
    g_closed = true;
    clear();
}

int64_t SentColumnFiles::budget() const
{
    // Zero counts as a set budget; only a negative value falls through to the default, where a
    // share of 8 GiB gives 2 GiB.
    if (const int64_t set = _budget.load(); set >= 0)
        return set;
    const int64_t share = FrameStore::engine_share();
    return share > 0 ? share / 4 : int64_t(1) << 30;
}

void SentColumnFiles::set_budget(int64_t bytes)
{
    std::vector<std::shared_ptr<const KeptColumn>> dropped;
    FilesToRemove spares;
    std::lock_guard<std::mutex> lock(_mutex);
    _budget = bytes;
    // Kept columns are trimmed first because spares get only the room they leave. The columns
    // dropped here reach let_go after the unlock, which trims the spares again.
    trim_locked(0, &dropped);
    trim_spares_locked(0, &spares.paths);
}

int64_t SentColumnFiles::bytes()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _bytes;
}

int64_t SentColumnFiles::spare_bytes()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _spare_bytes;
}

int SentColumnFiles::spare_count()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return int(_spares.size());
}

void SentColumnFiles::drop_gone()
{
    std::vector<std::shared_ptr<const KeptColumn>> dropped;
    std::lock_guard<std::mutex> lock(_mutex);
    // The -1 skips the budget loop, so only entries whose values have expired go.
    trim_locked(-1, &dropped);
}

void SentColumnFiles::clear()
{
    std::unordered_map<QString, Entry> dropped;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // A column that a caller still holds survives this; its file goes through the destructor
        // when that holder releases it.
        dropped.swap(_kept);
        _bytes = 0;
    }
    // The columns let go of here become spares, removed with the others.
    dropped.clear();
    FilesToRemove spares;
    std::lock_guard<std::mutex> lock(_mutex);
    for (const Spare& s : _spares)
        spares.paths.push_back(s.path);
    _spares.clear();
    _spare_bytes = 0;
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
        // Moving the pointer out keeps the column alive past the erase and delays its destructor
        // until the lock is released.
        dropped = std::move(it->second.column);
        _bytes -= dropped->bytes;
        _kept.erase(it);
        return nullptr;
    }
    // A mismatch leaves the entry in place; a later keep under the same key replaces it.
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
    // The spare that fits best: the smallest holding `bytes`, else the largest.
    FilesToRemove elsewhere;
    Spare spare;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto it = _spares.begin(); it != _spares.end();)
            if (!in_current_folder(it->path)) {
                _spare_bytes -= it->bytes;
                elsewhere.paths.push_back(it->path);
                it = _spares.erase(it);
            } else {
                ++it;
            }
        auto best = _spares.end();
        for (auto it = _spares.begin(); it != _spares.end(); ++it)
            if (it->bytes >= bytes && (best == _spares.end() || it->bytes < best->bytes))
                best = it;
        // With spares of 10, 30 and 50 MB, a request for 20 takes the 30, and one for 60 takes the
        // 50.
        if (best == _spares.end())
            for (auto it = _spares.begin(); it != _spares.end(); ++it)
                if (best == _spares.end() || it->bytes > best->bytes)
                    best = it;
        if (best != _spares.end()) {
            // Taken off the list under the lock, so no other thread can pick the same file while
            // it is renamed unlocked.
            spare = *best;
            _spare_bytes -= best->bytes;
            _spares.erase(best);
        }
    }
    // When the rename fails the column is still returned, with no file yet at its path.
    if (!spare.path.isEmpty() && !QFile::rename(spare.path, path))
        QFile::remove(spare.path);
    return std::make_shared<KeptColumn>(path, dtype, rows);
}

void SentColumnFiles::let_go(const QString& path, int64_t bytes, bool reusable)
{
    FilesToRemove removed;
    if (reusable && in_current_folder(path)) {
        const QString spare = QFileInfo(path).absolutePath()
                              + QStringLiteral("/pyx-%1-s%2")
                                    .arg(QCoreApplication::applicationPid())
                                    .arg(++g_kept_counter);
        // A failed rename, as when the file is already gone, falls through to plain removal.
        if (QFile::rename(path, spare)) {
            std::lock_guard<std::mutex> lock(_mutex);
            _spares.push_back(Spare{spare, bytes});
            _spare_bytes += bytes;
            trim_spares_locked(0, &removed.paths);
            return;
        }
    }
    removed.paths.push_back(path);
}

void SentColumnFiles::trim_spares_locked(int64_t more, std::vector<QString>* out)
{
    // With a budget of 100, 70 kept and 10 more coming, the room is 20: spares of 15, 10 and 5,
    // oldest first, lose the 15 and the other two stay. A negative room empties the list.
    const int64_t room = budget() - _bytes - more;
    // The oldest spares go first.
    std::size_t first = 0;
    while (first < _spares.size()
           && (_spare_bytes > room || int(_spares.size() - first) > MAX_SPARES)) {
        _spare_bytes -= _spares[first].bytes;
        out->push_back(_spares[first].path);
        ++first;
    }
    _spares.erase(_spares.begin(), _spares.begin() + std::ptrdiff_t(first));
}

void SentColumnFiles::keep(const DataFrame::ColumnIdentity& id, std::shared_ptr<const KeptColumn> column)
{
    std::vector<std::shared_ptr<const KeptColumn>> dropped;
    FilesToRemove spares;
    std::lock_guard<std::mutex> lock(_mutex);
    if (column->bytes > budget() || id.alive.expired())
        return;
    trim_spares_locked(column->bytes, &spares.paths);
    if (const auto it = _kept.find(id.key); it != _kept.end()) {
        // Another call kept the same values meanwhile: the newer file stands.
        _bytes -= it->second.column->bytes;
        dropped.push_back(std::move(it->second.column));
        _kept.erase(it);
    }
    // Runs before the insertion, so the new column cannot be picked as the least recently sent.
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
    // With a limit of 100, 90 kept and 30 more coming, dropping an oldest column of 25 leaves 65 +
    // 30 = 95, which fits. The lowest clock value marks the oldest, found by a full scan each
    // round.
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
