#pragma once
// A frame as lines of text: the column names, the type names, then each row,
// fields joined by "|", cells as the grid shows them (each with its own
// column's type, as DataFrame::cell_text gives it), read a block of rows at
// a time.
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/frame/FrameValue.h"

#include <QStringList>

inline QStringList all_cells(const lumivorexcore::DataFramePtr& df)
{
    QStringList out;
    out << df->columns().join('|') << df->dtypes().join('|');
    constexpr int64_t BLOCK = 50000;
    for (int64_t begin = 0; begin < df->row_count(); begin += BLOCK) {
        const lumivorexcore::FrameWindow w = df->window(begin, begin + BLOCK, {}, false);
        for (int64_t r = 0; r < w.rows; ++r) {
            QStringList row;
            for (int c = 0; c < int(w.columns.size()); ++c)
                row << lumivorexcore::cell_text(w.at(r, c), w.column_dtypes[c]);
            out << row.join('|');
        }
    }
    return out;
}
