#pragma once
// Columns sent to the Python worker, each kept in a file of its own in the
// engine's temporary folder for the calls after: a column whose values were
// written once is sent again by naming its file, with nothing read from the
// frame store nor written. A file is kept while the values it holds exist
// (DataFrame::column_identity) and within a budget of bytes, the columns
// sent least recently giving way first; it is removed once no call sends it
// any more. A file is never written over while it holds a kept column, so
// the worker may keep arrays laid over it. The file of a column gone is
// kept as a spare (within the budget) unless the worker may still map it,
// and a new column is written over a spare's pages: writing into pages a
// file already has costs a fraction of finding new ones.
#include "lumivorexcore/frame/DataFrame.h"

#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumivorexcore {

// One column in its file: its type and rows, and the header entry it is
// sent with (FrameCodec.h): `description` without its name and buffers,
// `buffers` each buffer's key ("data", "mask", "offsets", "codes") and its
// byte range in the file. The file goes with the last holder.
struct KeptColumn {
    KeptColumn(QString path_, QString dtype_, int64_t rows_)
        : path(std::move(path_)), dtype(std::move(dtype_)), rows(rows_)
    {
    }
    // The file becomes a spare (SentColumnFiles) when written whole and
    // never left mapped by the worker; else it is removed.
    ~KeptColumn();
    KeptColumn(const KeptColumn&) = delete;
    KeptColumn& operator=(const KeptColumn&) = delete;

    // A call that sent this column ended without the worker saying it let
    // go of the request's mappings (arrays the user's code kept may lie over
    // the file): the file is never written over.
    void left_mapped() const { _left_mapped = true; }

    const QString path;
    const QString dtype;
    const int64_t rows;
    QJsonObject description;
    std::vector<std::pair<QString, std::pair<int64_t, int64_t>>> buffers;
    int64_t bytes = 0; // the file's size

private:
    mutable std::atomic<bool> _left_mapped{false};
};

class SentColumnFiles {
public:
    static SentColumnFiles& instance();
    ~SentColumnFiles();

    // Columns of fewer rows are not kept.
    static constexpr int64_t MIN_ROWS = 65536;

    // The column kept for the values `id` names as `dtype` over `rows`,
    // marked as sent now; null when none (or its file lies in another
    // temporary folder than the engine's current one, or was removed).
    std::shared_ptr<const KeptColumn> find(const DataFrame::ColumnIdentity& id, const QString& dtype, int64_t rows);
    // A new column to keep, of about `bytes`, whose file is yet to be
    // written (a spare file when there is one, renamed, its bytes left to
    // be written over); null when it would not fit the budget.
    std::shared_ptr<KeptColumn> make(const DataFrame::ColumnIdentity& id, const QString& dtype, int64_t rows,
                                     int64_t bytes);
    // Keeps `column`, written whole, for the values `id` names, giving way
    // to it the columns sent least recently beyond the budget (it goes
    // itself when larger than the budget).
    void keep(const DataFrame::ColumnIdentity& id, std::shared_ptr<const KeptColumn> column);

    // Bytes of the kept files.
    int64_t bytes();
    // Bytes and number of the spare files.
    int64_t spare_bytes();
    int spare_count();
    // Spare files are kept up to this many, their bytes within what the
    // budget leaves beside the kept files.
    static constexpr int MAX_SPARES = 16;
    // At most this many bytes are kept: by default a quarter of the
    // engine's share of the memory (the files' pages are the system's file
    // cache, given up first when memory runs short), 1 GiB when unknown.
    int64_t budget() const;
    // Sets the budget (negative: the default), removing what goes beyond it.
    void set_budget(int64_t bytes);
    // Removes the columns whose values are gone.
    void drop_gone();
    // Removes every kept column and spare file.
    void clear();

private:
    friend struct KeptColumn;
    SentColumnFiles() = default;
    // The file of a kept column gone, `bytes` long, becomes a spare or is
    // removed.
    void let_go(const QString& path, int64_t bytes, bool reusable);
    struct Spare {
        QString path;
        int64_t bytes = 0;
    };
    struct Entry {
        std::weak_ptr<const void> alive;
        std::shared_ptr<const KeptColumn> column;
        uint64_t sent = 0;
    };
    // Drops the entries whose values are gone, then (unless `more` is
    // negative) the least recently sent until `more` bytes fit; the dropped
    // columns go into `out` so that their files are removed outside the lock.
    void trim_locked(int64_t more, std::vector<std::shared_ptr<const KeptColumn>>* out);
    // Spares beyond what the budget leaves beside the kept files, and
    // `more` bytes, go into `out` to be removed outside the lock.
    void trim_spares_locked(int64_t more, std::vector<QString>* out);

    std::mutex _mutex;
    std::unordered_map<QString, Entry> _kept;
    int64_t _bytes = 0;
    std::vector<Spare> _spares;
    int64_t _spare_bytes = 0;
    uint64_t _clock = 0;
    std::atomic<int64_t> _budget{-1};
};

} // namespace lumivorexcore
