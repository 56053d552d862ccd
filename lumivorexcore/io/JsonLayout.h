#pragma once
// The layouts pandas' read_json tells apart, turned into one record a line:
// the form the engine's JSON reader types and reads.
#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstdint>

namespace lumivorexcore::json {

// What a JSON text holds at its top level.
//   Records: an array of objects (or an empty array), one row each.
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
//            optional).
//   Table:   {"schema": {"fields": [{"name": ...}...], "primaryKey": [...]},
//            "data": [{...}]}: the records of "data", their columns the
//            fields in order (the index named in primaryKey is a field like
//            any other; where pandas names it "index" beside a column of
//            that name, its records key it "level_0", which names the
//            column); keys that name no field are not read.
//   Values:  an array of arrays or of plain values; columns "0", "1"...
//            shorter rows padded with missing values.
//   Single:  one object of plain values: one row.
//   Unknown: anything else, text that is not JSON included.
// The row labels of the Columns layout (its inner keys) and of Split's
// "index", unless they are the rows' positions 0, 1, 2..., lead as a column
// named as pandas' reset_index() names it ("index", or "level_0" beside a
// column "index"): integers where all are integers or strings of them, else
// as written.
enum class Layout { Records, Columns, Lists, Split, Table, Values, Single, Unknown };

struct Restructured {
    Layout layout = Layout::Unknown;
    // For Columns, Lists, Split, Table and Values: whether the rows were
    // written, and how many.
    bool written = false;
    int64_t rows = 0;
    // For Split and Table: the names given to the later columns of a name
    // given twice, numbered as dedup_column_names numbers them ("a.1").
    QStringList numbered;
    // For Split and Table: a column's name holds a NUL.
    bool name_holds_nul = false;
    // When not empty: why the text cannot be read in its layout.
    QString error;
};

// Largest JSON file read whole to find its layout; larger ones are read by
// the engine as they stand.
constexpr qint64 MAX_RESTRUCTURE_BYTES = qint64(1) << 30;
// The most columns a layout may make: the columns of an Excel sheet, as
// for CSV.
constexpr int64_t MAX_COLUMNS = 16384;

// What a pass over a JSON file finds at its top level.
struct Outline {
    bool too_deep = false;     // arrays and objects nest deeper than asked
    int64_t values = 0;        // top-level values
    bool all_objects = true;   // each of them an object
    qint64 second_at = -1;     // byte at which the second one starts
    char first = 0;            // first byte of the first one
    char first_inner = 0;      // first byte inside it, when it is an array or object
    bool first_empty = false;  // the first one is [] or {}
    // An object within an object holds a key twice (seldom, by its hash,
    // one that does not).
    bool nested_key_twice = false;
    bool key_holds_nul = false; // a key holds \u0000
};

// One pass over the file; stops early when it nests deeper than `depth_limit`.
Outline outline(const QString& path, int depth_limit);

// For the layouts pandas reads by column or position (Columns, Lists,
// Split, Table, Values): writes their rows to `out`, one JSON object a
// line, the first line naming every column in order (null where it has no
// value), later lines the cells they have; values keep their text, without
// the blanks between their parts, an object among them that holds a key
// twice keeping the place of its first and the value of its last, as at
// the top level. Refuses (in `error`) a layout of more than
// `max_cells` rows times columns or of more than MAX_COLUMNS columns
// before writing anything. Other layouts write nothing.
Restructured restructure(const QByteArray& text, QIODevice* out, int64_t max_cells);

// The records of `text` (an array of objects, or objects one after
// another) to `out`, one a line, a key given twice in a record, or in an
// object within it, keeping the place of its first and the value of its
// last. The rows written; -1 with
// `*error` set when `text` is not such records or `out` takes no more.
int64_t write_records(const QByteArray& text, QIODevice* out, QString* error);

// `records` (objects one a line, as write_records writes them) with each
// \u0000 in their top-level keys written as `stand_in` (another escape, as
// "\uE000"). Null when `records` are not such objects.
QByteArray with_nul_in_keys_as(const QByteArray& records, const QByteArray& stand_in);

// The top-level keys of the objects a line (or the elements of an array of
// objects), in order of first appearance, keys that differ only in case
// kept apart; looks at the first `max_records` records. Empty when the text
// is not such JSON.
QStringList record_keys(const QByteArray& text, int max_records);

} // namespace lumivorexcore::json
