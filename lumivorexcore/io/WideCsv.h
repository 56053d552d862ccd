#pragma once
// A CSV file of many columns and few rows read straight into a frame held in
// memory: storing a table costs the engine far more per column than per
// value, so such a file is parsed and typed here and read by the engine as a
// row source.
#include "lumivorexcore/frame/DataFrame.h"

#include <QChar>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace lumivorexcore::csv {

struct WideRead {
    QString path;       // UTF-8 text, as the engine's CSV reader would read it
    QChar delimiter;
    bool header = true; // the first record names the columns
    QStringList names;  // the frame's column names, one per column of the file
    QString new_line;   // the line end ("\r\n", "\n" or "\r"); empty: the file has one line
    int64_t limit = -1; // the first rows only (a TOP read); -1: all
    QStringList missing_words; // values read as missing, quoted or not
};

// The most rows times columns read_in_memory takes.
constexpr int64_t WIDE_IN_MEMORY_CELLS = int64_t(4) << 20;

// The frame of the file typed as the engine's reader types text columns:
// int64 when every value is an optionally signed integer (blanks around
// allowed) within 64 bits, float64 when every value is a number (infinity
// words included), bool when every value is "true" or "false" in any case,
// text otherwise; a column without values is float64 (text when the file has
// no rows). Null when the file holds anything this reader does not settle
// exactly as the engine would (quotes inside a field, other line ends, empty
// lines, more fields than columns, a value whose number the engine reads in
// its own way, integers beyond 64 bits, more than WIDE_IN_MEMORY_CELLS
// cells): the caller then reads it with the engine.
DataFramePtr read_in_memory(const WideRead& read);

} // namespace lumivorexcore::csv
