#pragma once
// Frames on their way to and from the Python worker, through shared files in
// the engine's temporary folder: the engine copies the frame's columns in
// bulk from the engine's vectors into files that the worker maps and reads
// with numpy without copying (a large column into a file of its own, kept
// for later calls while its values exist: SentColumnFiles.h); the worker
// writes the frame it answers with into a file named by the engine, whose
// columns the new frame reads where they lie or DuckDB stores (Keep). A
// request frame's JSON header:
//   {"rows": n, "files": [path, ...], "buffers": [[offset, size, file], ...],
//    "columns": [{"name", "dtype", "data": i, "mask": j, "offsets": k,
//                 "codes": l, "categories": [text, ...]}],
//    "reply": path}
// where i, j, k, l index "buffers" (byte ranges of the files, numbered as in
// "files", little-endian); an answer's header has one "file" instead, and
// its buffers are [offset, size] ranges of that file, or, where the request
// allowed it (PyWorker.h), "memory": [[address, size], ...], ranges of the
// worker's memory that the engine copies before the worker's next request
// (PyWorker::call does, then gives the answer its bytes: PyMessage).
// "mask" (one byte per row, 1 = present) is left out when no value is
// missing. Fixed-width columns hold n values of their type (bool one byte;
// datetime64[ns] and timedelta64[ns] int64 microseconds); text ("object")
// holds n+1 int64 byte offsets into UTF-8 data; with "ended": true each
// text is followed by a NUL byte that its offsets count (text i is
// data[offsets[i], offsets[i+1] - 1)), so that data without other NULs is
// split at once (the engine always sends texts ended; a missing one is an
// empty text under the mask). A category holds int32 codes into
// "categories" (-1 = missing) instead; in an answer those are the texts of
// the categories in use, sorted, each once. In a request, a text column
// with few distinct texts holds int32 "codes" (-1 = missing) into its
// distinct texts instead, which "offsets" (m+1) and "data" give. "reply"
// (requests only) is where the worker writes its answer. A frame without
// columns has no files. In an answer, a column
// holding exactly the values of column k of the request, with its type, may
// say {"name", "dtype", "same": k} instead of carrying buffers: the new frame
// shares that column with the frame sent.
#include "lumivorexcore/fwd.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <vector>

namespace lumivorexcore {

struct KeptColumn;
struct PyMessage;
namespace exchange {
class FileBytes;
}

// The shared files of one call to the worker. When it goes they are kept
// for a later call (their pages are written over, not found anew) once the
// worker has said it no longer maps the request ({"released": true} in the
// answer's header) and the answer was read; else they are removed.
class FrameCodec {
public:
    FrameCodec();
    ~FrameCodec();
    FrameCodec(const FrameCodec&) = delete;
    FrameCodec& operator=(const FrameCodec&) = delete;

    // Where the new columns of an answer go: into a table of the frame
    // store, or kept as the worker wrote them, which the new frame then
    // reads whenever it is read (no table written): in memory, or, for an
    // answer larger than held_answer_bytes, in the reply file, whose name
    // is then removed at once and whose pages go with the last frame using
    // them. Category answers, and texts that are not valid UTF-8 within
    // sound offsets, are always stored.
    enum class Keep { Stored, InPlace };
    // The largest answer kept in memory (DEFAULT_HELD_ANSWER_BYTES unless set).
    static void set_held_answer_bytes(int64_t bytes);
    static int64_t held_answer_bytes();
    static constexpr int64_t DEFAULT_HELD_ANSWER_BYTES = int64_t(256) << 20;

    // Writes the frame into the request file and returns its header.
    // Throws LVXException when the file cannot be written.
    QJsonObject encode(const DataFramePtr& df);
    // The frame the worker wrote into the reply file, as `meta` describes it.
    // Throws LVXException for a malformed description (unknown type, buffer
    // out of the file or of the wrong size).
    DataFramePtr decode(const QJsonObject& meta, Keep keep = Keep::Stored);
    // The frame of the worker's answer (its header's "frame"), from the
    // bytes the answer brought or else from the reply file.
    DataFramePtr decode(const PyMessage& reply, Keep keep = Keep::Stored);

private:
    DataFramePtr decode(const QJsonObject& meta, const std::shared_ptr<const exchange::FileBytes>& bytes, Keep keep);
    // A new frame of the described columns, read from `bytes` when given,
    // else from the reply file.
    DataFramePtr append_columns(const QJsonObject& meta, const QJsonArray& columns, int64_t n, Keep keep,
                                const std::shared_ptr<const exchange::FileBytes>& bytes);

    // Lets go of the kept column files the last request named, marking
    // them as left mapped unless the worker said it let go of the request.
    void let_go_of_kept();

    QString _request;
    QString _reply;
    bool _request_released = false;
    bool _reply_read = false;
    DataFramePtr _sent; // the frame encode() wrote
    // The kept column files encode() named, held until the call ends.
    std::vector<std::shared_ptr<const KeptColumn>> _kept;
};

} // namespace lumivorexcore
