#pragma once
// Writes frames to Excel workbooks (".xlsx").
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/result/OPResult.h"

#include <QString>
#include <cstdint>
#include <vector>

namespace lumivorexcore {

class XlsxWriter {
public:
    // Rows one sheet holds below its header row.
    static constexpr int64_t MAX_DATA_ROWS = CoreDef::MAX_EXCEL_ROWS - 1;
    static constexpr int MAX_COLUMNS = 16384;

    // Writes every row of `df` to the sheet "Sheet1" of a new workbook: a
    // bold header row of the column names, then numbers, booleans, date-times
    // (shown as yyyy-mm-dd hh:mm:ss) and texts; missing cells stay empty.
    // A finite double is written in the shortest digits that read back as
    // the same double (a negative zero as "-0.0").
    // Integers that a double cannot hold exactly, durations and date-times
    // before 1900 are written as their text. Texts are never read as
    // formulas. An existing file is replaced only once the new one is
    // complete. Fails without writing for a frame of more than MAX_DATA_ROWS
    // rows or MAX_COLUMNS columns, or a text longer than a cell holds.
    static OPResult write(const DataFramePtr& df, const QString& path);

    // A further sheet, hidden from the user, written after the data sheet
    // the same way (a header row of the names, then the rows).
    struct HiddenSheet {
        QString name;
        DataFramePtr df;
    };
    static OPResult write(const DataFramePtr& df, const QString& path, const std::vector<HiddenSheet>& hidden);

    // Why `rows` data rows cannot go into one sheet; "" when they can.
    static QString row_limit_refusal(int64_t rows);
};

} // namespace lumivorexcore
