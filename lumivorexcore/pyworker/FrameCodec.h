#pragma once
// Frames on their way to and from the Python worker, through shared files in
// the engine's temporary folder: the engine copies the frame's columns in
// bulk from the engine's vectors into a file that the worker maps and reads
// with numpy without copying; the worker writes the frame it answers with
// into a second file, named by the engine, which DuckDB reads a block at a
// time straight into the new frame's table. A frame's JSON header:
//   {"rows": n, "file": path, "buffers": [[offset, size], ...],
//    "columns": [{"name", "dtype", "data": i, "mask": j, "offsets": k,
//                 "codes": l, "categories": [text, ...]}],
//    "reply": path}
// where i, j, k, l index "buffers" (byte ranges of the file, little-endian).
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
// (requests only) is where the worker writes its answer. A frame without columns has no file. In an answer, a column
// holding exactly the values of column k of the request, with its type, may
// say {"name", "dtype", "same": k} instead of carrying buffers: the new frame
// shares that column with the frame sent.
#include "lumivorexcore/fwd.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace lumivorexcore {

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
    // store, or, when they are all of fixed width (numbers, booleans, dates,
    // durations), left in the reply file, which the new frame then reads
    // whenever it is read (no table written; the file's name is removed at
    // once and its pages go with the last frame using them). Text and
    // category answers are always stored.
    enum class Keep { Stored, InPlace };

    // Writes the frame into the request file and returns its header.
    // Throws LVXException when the file cannot be written.
    QJsonObject encode(const DataFramePtr& df);
    // The frame the worker wrote into the reply file, as `meta` describes it.
    // Throws LVXException for a malformed description (unknown type, buffer
    // out of the file or of the wrong size).
    DataFramePtr decode(const QJsonObject& meta, Keep keep = Keep::Stored);

private:
    // A new frame of the described columns, read from the reply file.
    DataFramePtr append_columns(const QJsonObject& meta, const QJsonArray& columns, int64_t n, Keep keep);

    QString _request;
    QString _reply;
    bool _request_released = false;
    bool _reply_read = false;
    DataFramePtr _sent; // the frame encode() wrote
};

} // namespace lumivorexcore
