#pragma once
// What the file readers share: errors in the user's terms, the path DuckDB
// is given, and the load of a DuckDB source into a sampled frame. Internal to
// the io folder; FileReader.h is the readers' contract.
#include "lumivorexcore/frame/DuckDb.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/result/Err.h"

#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <cstdint>
#include <memory>

namespace lumivorexcore::file_read {

inline QString qlit(const QString& s) { return duck::Connection::quote_literal(s); }

// Whether a read of `bytes` of CSV text (or a table of about that many
// bytes, of another format) is stored in a table in memory rather than the
// store's file: when small, or while memory is free for several times it.
bool read_into_memory(int64_t bytes);

// The folder of this process's read copies ("read-<pid>" in the engine's
// temporary folder, the user's alone), made when missing. Start-up removes
// the folders of processes that no longer run: no copy outlives a crash
// past the next start.
QString read_copy_folder();
// A new empty file in read_copy_folder(), named from `pattern`
// ("csv-XXXXXX.csv"), closed and readable by its owner alone; removed with
// the object. Throws LVXException when it cannot be made.
std::unique_ptr<QTemporaryFile> read_copy(const QString& pattern);

// A copy of a file's text that DuckDB and the readers open by fileName() in
// place of the file: a file of read_copy(), or a file in memory alone (the
// process reaches it at /proc/self/fd/N), which no crash leaves behind.
// The object's end removes the copy at once and leaves the release of the
// memory its text holds, which takes the system a while for a large copy,
// to a thread of its own.
class ReadCopy {
public:
    explicit ReadCopy(std::unique_ptr<QTemporaryFile> file);
    ~ReadCopy();
    ReadCopy(const ReadCopy&) = delete;
    ReadCopy& operator=(const ReadCopy&) = delete;

    QString fileName() const { return _name; }
    bool in_memory() const { return !_file; }

    // A new empty copy named from `pattern` (as read_copy takes it) for about
    // `bytes` of text: in memory while memory is free for twice that (and
    // the system makes files in memory), else read_copy(pattern). Throws
    // LVXException when neither can be made.
    static std::unique_ptr<ReadCopy> make(const QString& pattern, int64_t bytes);

private:
    explicit ReadCopy(int memory_file);

    std::unique_ptr<QTemporaryFile> _file;
    int _memory_file = -1;
    QString _name;
};

// A failure the user reads: which file and what is wrong.
struct ReadError {
    QString msg;
    QString details;
};

// The first line of a DuckDB message without the prefixes naming the kind
// of error and without the path of the file it read (" in file \"...\"",
// "file '...'"), which the message it goes into names.
QString first_line(const QString& text);
// A DuckDB message without its advice to set one of its reader's options
// (", try ignore_errors=true"), which nobody reading a file can set.
QString without_option_advice(QString text);

// The path DuckDB is given, or the paths of files it reads as one, in
// order. DuckDB expands glob patterns in file paths, so a path holding
// pattern characters is reached through a link with a plain name, removed
// afterwards.
class DuckPath {
public:
    explicit DuckPath(const QString& path);
    explicit DuckPath(const QStringList& paths);
    ~DuckPath();
    DuckPath(const DuckPath&) = delete;
    DuckPath& operator=(const DuckPath&) = delete;
    // The path as a literal, or a list literal of several.
    QString literal() const;

private:
    QStringList _paths, _links;
};

// Thrown when DuckDB would store the rows of a read in another order than
// the statement reads them: a fault of the statement, never of the file.
class OrderNotKept : public LVXException {
public:
    using LVXException::LVXException;
};

// The frame of `select_sql` (DataFrame::from_frame_kinds when `frame_kinds`,
// else from_query) named `names`, its rows in the statement's order. Throws
// OrderNotKept when DuckDB's plan would not keep that order, UserError when
// the statement fails.
DataFramePtr ordered_frame(const QString& select_sql, const QStringList& names, bool frame_kinds);

// The single number `sql` gives; -1 when it fails (`*r` says why).
int64_t count_of(duck::Connection& con, const QString& sql, OPResult* r);

QString empty_file_message(const QString& path);
// The message for a file that holds no text a CSV read can take.
QString not_text_message(const QString& path);

// What a reader gives back to the dispatch.
struct Loaded {
    DataFramePtr df;
    int64_t total_rows = 0;
    QString note; // for the load message
};

// The rows of the DuckDB `source` (a table function call or a subquery)
// sampled as `spec` asks, named `names` when given. `kind` names the format
// in errors ("parquet", "JSON"). Throws UserError naming `path`.
Loaded load_with(const QString& source, const QString& path, const ReadSpec& spec, const QString& kind,
                 const QStringList& names = {});
// The error of a failed read of `path` as `kind`, for the statement's own
// error `e`: its first line in the message, the whole in the details.
UserError read_failure(const QString& path, const QString& kind, const UserError& e);

// The readers, one a format. Each throws UserError for a file it cannot take.
Loaded load_csv(const QString& path, const ReadSpec& spec, int64_t file_size);
Loaded load_json(const QString& path, const ReadSpec& spec);
Loaded load_parquet(const QString& path, const ReadSpec& spec);

} // namespace lumivorexcore::file_read
