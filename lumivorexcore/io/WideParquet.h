#pragma once
// A parquet file of many columns and few rows read straight into a frame
// held in memory. The engine's parquet reader spends time growing with the
// square of the columns it reads (looking each one up among all of the
// file's) and storing a table costs it far more per column than per value;
// here the file's pages are decoded and the engine reads the values as a row
// source. Internal to the io folder.
#include "lumivorexcore/frame/DataFrame.h"

#include <QString>
#include <cstdint>

namespace lumivorexcore::file_read::parquet_wide {

// From this many top-level columns on, a parquet read goes through
// read_in_memory.
constexpr int WIDE_COLUMNS = 256;
// The most cells read_in_memory takes.
constexpr int64_t MAX_CELLS = int64_t(16) << 20;

// The frame of the parquet file at `path` as the engine's reader and the
// frame store make it: booleans, integers of 8 to 64 bits signed or not,
// float32 and float64 (NaN a missing value), UTF-8 text; the columns named
// as the file writes them, made unique. Null when the file is not of that
// shape (fewer than WIDE_COLUMNS or nested columns, more than MAX_CELLS
// cells, other types or annotations, encodings other than plain, dictionary
// and byte stream split, compression other than none and Snappy, text that
// is not UTF-8, anything malformed): the caller then reads it with the
// engine, which reports what is wrong.
DataFramePtr read_in_memory(const QString& path);

} // namespace lumivorexcore::file_read::parquet_wide
