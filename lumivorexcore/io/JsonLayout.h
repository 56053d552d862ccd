#pragma once
// The layouts pandas' read_json tells apart, turned into one record a line:
// the form the engine's JSON reader types and reads.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace lumivorexcore::json {

// What a JSON text holds at its top level.
//   Records: an array of objects (or an empty array), one row each.
//   Lines:   more than one top-level value, one row each.
//   Columns: an object of objects, {"col": {"row": value}} (to_json's
//            default); rows are the inner keys in order of first appearance
//            (sorted by their text when one column holds objects, as pandas
//            does); plain values beside the objects fill every row.
//            A frame written with orient="index" holds the same shape and,
//            as pd.read_json reads it without an orient, its outer keys are
//            the columns.
//   Lists:   an object of arrays of one length, {"col": [values]}; plain
//            values beside them fill every row.
//   Split:   {"columns": [...], "data": [[...]], "index": [...]} (index
//            optional, not read).
//   Values:  an array of arrays or of plain values; columns "0", "1"...
//            shorter rows padded with missing values.
//   Single:  one object of plain values: one row.
//   Unknown: anything else, text that is not JSON included.
enum class Layout { Records, Lines, Columns, Lists, Split, Values, Single, Unknown };

struct Restructured {
    Layout layout = Layout::Unknown;
    // For Columns, Lists, Split and Values: the rows, one JSON object a
    // line, each object holding every column (null where the row has no
    // value), in the columns' order. Values keep their text byte for byte.
    QByteArray lines;
    // When not empty: why the text cannot be read in its layout.
    QString error;
};

// Largest JSON file read whole to find its layout; larger ones are read by
// the engine as they stand.
constexpr qint64 MAX_RESTRUCTURE_BYTES = qint64(1) << 30;

// Whether a JSON file is laid out other than as records (an array of
// objects, or one object a line), judged on its start; false for files
// larger than MAX_RESTRUCTURE_BYTES.
bool needs_restructure(const QString& path);

// Whether arrays and objects in the file nest deeper than `limit`.
bool nests_deeper_than(const QString& path, int limit);

// The layout of `text`; for the layouts pandas reads by column or position,
// their rows as records.
Restructured restructure(const QByteArray& text);

// The top-level keys of the objects a line (or the elements of an array of
// objects), in order of first appearance, keys that differ only in case
// kept apart; looks at the first `max_records` records. Empty when the text
// is not such JSON.
QStringList record_keys(const QByteArray& text, int max_records);

} // namespace lumivorexcore::json
