#pragma once
// A small reader of Excel workbooks (.xlsx): the first sheet into a frame.
#include "lumivorexcore/fwd.h"

#include <QString>

namespace lumivorexcore {

// Reads the first sheet of a workbook the way pandas' read_excel does: the
// sheet's first row holds the column names (empty ones become
// "Unnamed: <n>", repeated ones get ".1", ".2"...), blank rows before the
// last row with values are rows of missing values, pandas' missing-value
// words ("NA", "#N/A", ...) are missing, shared and inline strings are text
// (their _xHHHH_ escapes decoded, _x005F_ standing for "_"), numbers are
// int64 when every number of a column is whole and float64 otherwise,
// booleans bool, and numbers shown with a date format (or typed as dates)
// datetime64[ns]. As in pandas, text that reads as a number ("12", " 7",
// "1e3") counts as that number, booleans among numbers count as 1 and 0,
// and the words "True"/"TRUE"/"true" (and False) among booleans as
// booleans. Any other mix of kinds is text ("object"), dates among texts
// included (pandas 1.5 makes such a column dates when every text reads as
// one, a guess it deprecates). Integer columns with
// missing cells stay int64, and boolean columns with missing cells stay
// bool (pandas gives float64, or object when the booleans are words).
// Dates follow the workbook's date system (1900, or 1904 as a spreadsheet
// program on a Mac saves it). Parts are found as the package format says:
// the workbook through the package's relationships, its sheets, shared
// strings and styles through the workbook's, part names compared without
// regard to case or to "\" for "/"; only elements of the spreadsheet
// namespace count (an extension's x14:workbookPr is not the workbook's). An
// encrypted workbook is refused as password-protected, a damaged archive
// entry names its damage. A first tab that holds no cells (a chart or
// dialog sheet, or a worksheet without a value: no cells, or only empty
// texts and formats) is passed over for the next sheet of cells, and the
// load message names both (the first few of many tabs passed over, and how
// many). pandas passes over a chart sheet too, but reads a dialog sheet or
// an empty worksheet as an empty frame: here they are passed over like a
// chart sheet, as a user opening a workbook to see its data means it. A
// workbook none of whose tabs holds cells is refused as empty. Shared
// strings are held as one text (four bytes a string beside its
// characters), and refused past 50,000,000 strings or 268,435,456
// characters.
class XlsxReader {
public:
    // Throws UserError naming the file when it is not a readable workbook.
    // When the first tab holds no cells, the first sheet of cells after it
    // is read, and `*note` names the sheet read and the tabs passed over;
    // `*sheet_read` is set to the name of the sheet read.
    static DataFramePtr read_first_sheet(const QString& path, QString* note = nullptr,
                                         QString* sheet_read = nullptr);
    // The same for the sheet of that name (hidden sheets included); throws
    // UserError when the workbook has no such sheet.
    static DataFramePtr read_sheet(const QString& path, const QString& sheet_name);
    // True when the file is a workbook with a sheet of that name.
    static bool has_sheet(const QString& path, const QString& sheet_name);

private:
    static DataFramePtr read(const QString& path, const QString& sheet_name, QString* note, QString* sheet_read);
};

} // namespace lumivorexcore
