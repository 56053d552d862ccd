#pragma once
// A frame as lines of text: the column names, the type names, then each row,
// fields joined by "|", cells as the grid shows them.
#include "lumivorexcore/frame/DataFrame.h"

#include <QStringList>

inline QStringList all_cells(const lumivorexcore::DataFramePtr& df)
{
    QStringList out;
    out << df->columns().join('|') << df->dtypes().join('|');
    for (int64_t r = 0; r < df->row_count(); ++r) {
        QStringList row;
        for (int c = 0; c < df->column_count(); ++c)
            row << df->cell_text(r, c);
        out << row.join('|');
    }
    return out;
}
