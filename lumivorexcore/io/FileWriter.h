#pragma once
// Writes frames to CSV, JSON and parquet files.
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/result/OPResult.h"

#include <QChar>
#include <QString>

#include <functional>

namespace lumivorexcore {

class FileWriter {
public:
    // CSV as pandas' to_csv(index=False) writes it: a header line, fields
    // quoted only when they hold the delimiter, a quote or a line break
    // (quotes doubled), "" for a missing value, Python text forms of the
    // values, "\n" line ends, UTF-8 without a byte-order mark. A timestamp
    // column is written in one precision, the finest its values need (a date
    // alone when every time is midnight).
    // `progress`, when given, is told the rows written after each block of
    // rows; returning false stops the export, which then leaves no file and
    // reports the stop.
    using Progress = std::function<bool(int64_t rows_written)>;
    static OPResult write_csv(const DataFramePtr& df, const QString& path, QChar delimiter = QLatin1Char(','),
                              const Progress& progress = {});
    // The same CSV as text (clipboard copies use a tab).
    static QString to_csv_text(const DataFramePtr& df, QChar delimiter = QLatin1Char(','));
    // A JSON array of records, one object per row keyed by column name;
    // missing, NaN and infinite values are null.
    static OPResult write_json(const DataFramePtr& df, const QString& path);
    static OPResult write_parquet(const DataFramePtr& df, const QString& path);
    // By the file's extension: ".csv", ".json" or ".parquet".
    static OPResult write(const DataFramePtr& df, const QString& path);
};

} // namespace lumivorexcore
