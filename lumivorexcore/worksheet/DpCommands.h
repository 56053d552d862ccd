#pragma once
// The data-preparation command text (".dp"): a readable, editable list of
// steps, one command per line.
//
//   # comment                    lines whose first non-blank is '#' are skipped
//   KIND PARAM=value PARAM=value # a '#' outside a text ends the command
//
// KIND is a step kind (SORT, RENAME_COLUMN, ...) and PARAM a parameter key
// (COLUMN_LIST, FROM_COLUMN_NAME, ...), both case-insensitive on reading and
// written in capitals. Blank lines are ignored. Values:
//
//   null                         no value
//   true / false                 a flag
//   12, -3                       a whole number (64-bit)
//   1.5, 2.0, 1e-07, nan, inf    a decimal number (always written with '.',
//                                'e', or as nan / inf / -inf)
//   "text"                       a text; escapes \" \\ \n \r \t \uXXXX; other
//                                characters (also non-ASCII) stand as they are
//   timestamp(<micros>)          a timestamp, microseconds since 1970-01-01
//   ["a", "b"]  []               a list of texts
//   [true, false]  bool[]        a list of flags (bool[] when empty)
//   {"k": ["sum", "mean"]}  {}   an ordered dict of text lists
//   local_file("/data/r.csv")    a local file connection without sampling
//   json"<JSON text>"            any other connection, engine configuration
//                                or record, in its exact JSON form
//
// Examples:
//   SORT COLUMN_LIST=["Price", "Name"] ASCENDING_LIST=[false, true]
//   RENAME_COLUMN FROM_COLUMN_NAME="a" TO_COLUMN_NAME="b"
//   GROUP_BY COLUMN_LIST=["k"] GROUP_BY_AGG_DICT={"v": ["sum", "mean"]}
//   JOIN CONN_CONF=local_file("/data/r.csv") LEFT_KEY_COLUMN_NAME="id" ...
//
// A line that cannot be read (unknown kind or key, a malformed value, text
// after the last value) is skipped with a warning naming its line number.
#include "lumivorexcore/fwd.h"

#include <QString>

namespace lumivorexcore {

class DpCommands {
public:
    struct ParseResult {
        StepList steps;
        // One "Line N: ..." entry per skipped line, joined by newlines; empty
        // when every line was read.
        QString errors_and_warnings;
    };

    // The text of the steps, one line each; parse() gives the same steps back.
    static QString to_text(const StepList& steps);
    static ParseResult parse(const QString& text);
};

} // namespace lumivorexcore
