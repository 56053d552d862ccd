#pragma once
// JSON rows of many columns read into a frame held in memory. A statement
// with an expression per column costs the engine time growing with the
// square of the columns; here the engine reads every top-level value as
// JSON text, which this reader converts as the per-column expressions of
// the JSON reader would. Internal to the io folder.
#include "lumivorexcore/frame/DataFrame.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <cstdint>
#include <memory>
#include <vector>

namespace lumivorexcore::file_read::json_wide {

// From this many columns on, a JSON read goes through read_in_memory.
constexpr int WIDE_COLUMNS = 256;
// The most cells read_in_memory takes (missing ones included): the largest
// frame a JSON layout makes (100,000,000 cells), with a column of its rows'
// labels beside them.
constexpr int64_t MAX_CELLS = 100'000'000 + 100'000'000 / WIDE_COLUMNS;
// The largest file whose rows are read in memory: a larger one could hold
// more than MAX_CELLS cells, found only once they are read.
constexpr qint64 MAX_BYTES = qint64(256) << 20;

// What a column's JSON values become.
enum class Target {
    Int64,    // integers within int64: int64
    UInt64,   // integers within uint64: uint64
    Double,   // finite numbers: float64
    Boolean,  // true and false: bool
    Strings,  // strings, as their text: object
    Text,     // values of any kind as pandas shows them in a column of mixed
              // kinds: a string as its text, true and false as Python
              // writes them, numbers, objects and lists as their JSON text
    TextOrNone, // as Text; a column of nulls alone is float64, as pandas makes it
    ByKinds,  // typed by the kinds of its values: bool when all are true or
              // false, int64 when all are integers, float64 when all are
              // numbers, float64 without values when none is present, else
              // as Text
};

// The JSON text of a file's rows, column by column, as read_in_memory
// reads them: kept when their conversion fails, so that a second try under
// other targets (the types found over all the rows) reads nothing again.
struct RawRows;
using RawRowsPtr = std::shared_ptr<RawRows>;

// The frame of the rows of `source_sql` (a table function whose columns are
// JSON text, as the engine's JSON reader gives a top-level value, named
// `engine_names`; read a slice of its columns at a time),
// column c converted as `targets[c]` says, named `names`. Null when the
// columns are named otherwise or there are no rows, when a value is not of
// its column's target (an integer beyond 64 bits, a number that is not
// finite...), when the engine's read fails or when its rows hold more
// than MAX_CELLS cells: the caller then reads the file the usual way, which
// reports what is wrong.
//
// With `kept`: rows read before from `file` (the file `source_sql` reads)
// with the same engine names are converted again instead of being read;
// rows read here whose conversion fails are kept there for such a try (a
// file gives the same JSON text whatever the rows the engine types its
// columns by).
DataFramePtr read_in_memory(const QString& source_sql, const QStringList& engine_names,
                            const std::vector<Target>& targets, const QStringList& names,
                            const QString& file = {}, RawRowsPtr* kept = nullptr);

} // namespace lumivorexcore::file_read::json_wide
