#pragma once
// Frames on their way to and from the Python worker: column by column as
// typed binary buffers (little-endian) with validity masks, described by a
// JSON header:
//   {"rows": n, "columns": [{"name", "dtype", "data": i, "mask": j, "offsets": k}]}
// where i, j, k index the message's buffers. "mask" (one byte per row, 1 =
// present) is left out when no value is missing. Fixed-width columns hold n
// values of their type (bool one byte; datetime64[ns] and timedelta64[ns]
// int64 microseconds); text ("object", "category") holds n+1 int64 byte
// offsets into UTF-8 data.
#include "lumivorexcore/fwd.h"

#include <QByteArray>
#include <QJsonObject>

#include <vector>

namespace lumivorexcore {

struct FrameCodec {
    // Appends the frame's buffers to `buffers` and returns its header.
    static QJsonObject encode(const DataFramePtr& df, std::vector<QByteArray>& buffers);
    // The frame that a header and buffers describe. Throws LVXException for
    // a malformed description (unknown type, buffer of the wrong size).
    static DataFramePtr decode(const QJsonObject& meta, const std::vector<QByteArray>& buffers);
};

} // namespace lumivorexcore
