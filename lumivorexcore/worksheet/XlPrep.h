#pragma once
// The Excel preparation workbook: a sample of a worksheet written for editing
// in a spreadsheet application, and the data-preparation steps that the edits
// amount to, read back from it.
//
// Layout of the workbook:
//   "Sheet1"          the sample: a header row of the column names, then
//                     the rows (the sheet the user edits; it stays first)
//   "lvx_prep_orig"   hidden: the same sample as written, the reference the
//                     edits are compared with
//   "lvx_prep_info"   hidden: "key"/"value" rows as texts: "format"
//                     ("lumivorex-xl-prep"), "version", "ws_uuid",
//                     "step_count" (steps of the worksheet at the export)
//
// What the import recognises, comparing the first sheet with the reference:
//   - a column name that is gone: DELETE_COLUMNS, unless a new column holds
//     its values (matched by content, never by position): RENAME_COLUMN.
//     Where the match is not certain (several columns alike, or a new
//     column only partly alike) the import asks: read() returns questions
//     and no steps, and is called again with the answers
//   - cells changed in place (same number of rows): one UPDATE_VALUES per
//     column and old value, with the new value most rows got for it; the
//     step changes that value everywhere in the column, so an old value
//     changed in only some rows, or to several values, is warned about and
//     listed as a SpreadChange with its row counts
// Added columns, added or removed rows and moved columns are reported as
// warnings and give no step.
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/result/OPResult.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <vector>

namespace lumivorexcore::xl_prep {

inline const char* const ORIGINAL_SHEET = "lvx_prep_orig";
inline const char* const INFO_SHEET = "lvx_prep_info";
inline const char* const FORMAT = "lumivorex-xl-prep";
constexpr int VERSION = 1;

// Writes the workbook for `sample`; the result of XlsxWriter::write.
OPResult write(const DataFramePtr& sample, const QString& path, const QString& ws_uuid, int step_count);

// A column gone from the workbook that may be one of the new columns.
struct Question {
    QString gone;
    QStringList candidates; // new column names, most alike first
};

// An UPDATE_VALUES step that gives its new value to rows the user did not
// change to it: rows of the workbook that hold the old value and were left
// alone or changed to another value.
struct SpreadChange {
    StepPtr step; // one of Detected::steps
    QString column;
    QString old_text; // the values as the warning shows them
    QString new_text;
    int64_t edited_rows = 0; // rows the user changed to the new value
    int64_t other_rows = 0;  // further rows the step changes (> 0)
};

struct Detected {
    StepList steps;
    QString warnings; // one per line; empty when there are none
    std::vector<SpreadChange> spread_changes; // in step order
    // Not empty: the steps are not read until these are answered.
    std::vector<Question> questions;
};

// The steps the edits of the workbook at `path` amount to. `ws_uuid` and
// `step_count` describe the worksheet now, to warn when it is not the one
// exported or has changed since. `answers` maps a gone column to the new
// column it became ("" for deleted), answering earlier questions. Throws
// UserError for a file that is not a preparation workbook of a version this
// code reads.
Detected read(const QString& path, const QString& ws_uuid, int step_count,
              const QHash<QString, QString>& answers = {});

} // namespace lumivorexcore::xl_prep
