#pragma once
// The records of a CSV file that DuckDB reads otherwise than pandas, mended
// in the frame DuckDB read from the file as it stands: each such record read
// again by the syntax of CsvSyntax.h and its odd fields put in place, so that
// a few of them cost no copy of the file and no second read. Internal to the
// io folder.
#include "lumivorexcore/io/CsvPlan.h"

#include <cstdint>
#include <vector>

namespace lumivorexcore::file_read {

// The most bytes of mended values held at once: past them the file is
// rewritten instead (the copy is written a block at a time).
constexpr int64_t MAX_MENDED_BYTES = int64_t(16) << 20;

// `read` (DuckDB's read of the file at `path` with `plan`, its first `limit`
// rows when not negative; `records`: the file's records, the header
// included; held by the caller alone, it may be changed in place) with the
// fields of `odd` as pandas reads them, stored once, so that later reads
// compute nothing. Null when they cannot be mended in place: DuckDB may have
// split such a record otherwise (a field of an odd number of quotes), the
// rows are not the records, a mended value changes its column's type in a
// way only a read of the column's text settles, or the mended values take
// more than MAX_MENDED_BYTES; the caller then reads a rewritten copy. Throws
// LVXException when the file cannot be read.
DataFramePtr mend_odd_records(DataFramePtr&& read, const QString& path, const CsvPlan& plan,
                              const std::vector<csv::OddRecord>& odd, int64_t records, int64_t limit);

} // namespace lumivorexcore::file_read
