#pragma once
// Local files as the workbench's explorer sees them.
#include "lumivorexcore/fwd.h"

#include <QString>
#include <cstdint>

namespace lumivorexcore {

// What a preview of a local file shows.
struct FileReadStats {
    DataFramePtr preview_df; // the first rows of the file
    int64_t file_size = 0;   // bytes
    int64_t estimated_rows = 0;
};

class LocalFile {
public:
    static constexpr int64_t PREVIEW_ROWS = 1000;

    // The first PREVIEW_ROWS rows of a CSV, parquet, JSON or Excel file, its
    // size and its row count (counted, or, for a text file that goes on past
    // the rows read, estimated from its start).
    // Throws UserError with the reader's message when the file cannot be read.
    FileReadStats get_file_read_stats(const QString& path) const;
    // Creates a folder and any missing parents; throws UserError on failure.
    void create_folder(const QString& path) const;
};

} // namespace lumivorexcore
