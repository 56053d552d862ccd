#pragma once
// The table model of every data grid: a frame's cells from a moving window of
// rows read in one query, the worksheet's column order and hidden columns, and
// column headers with sort markers and column-type icons.
#include "lumivorex/shared/NumberFormatUtil.h"
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/worksheet/Worksheet.h"

#include <QAbstractTableModel>
#include <cstdint>
#include <memory>
#include <vector>

namespace lumivorexcore {
struct FrameWindow;
enum class TimeForm;
}

// Read-only: no flags, setData or row/column changes. Made without a Qt
// parent; the widget that shows it holds it and replaces it when its frame
// changes. GUI thread only.
//
// The model keeps the frame it was built with (a worksheet's frame is read
// once, at construction), while the worksheet's column view state and step
// list are read afresh at every request, so a reset is all a view needs after
// a column is hidden, shown or moved.
class LVXTM : public QAbstractTableModel {
    Q_OBJECT

public:
    // Rows read at construction.
    static constexpr int64_t FIRST_WINDOW_ROWS = 100;
    // When a requested row lies outside the window, the new window starts this
    // many rows above it...
    static constexpr int64_t ROWS_ABOVE = 5;
    // ...and ends (exclusive) this many rows after it.
    static constexpr int64_t ROWS_BELOW_END = 75;
    // A cell shows at most this many characters of its text, then "\u2026":
    // laying out a text of megabytes for one cell would hold the grid for
    // seconds, and no cell is that wide.
    static constexpr int MAX_SHOWN_CHARS = 1000;

    // With a worksheet its frame is shown and `df` is ignored; otherwise `df`.
    // Throws std::invalid_argument when there is no frame to show.
    explicit LVXTM(lumivorexcore::WorksheetPtr ws = nullptr, lumivorexcore::DataFramePtr df = nullptr,
                   bool display_column_types = true);
    ~LVXTM() override;

    // Display texts and alignment of cells; every other role has no value.
    // A cell shows its own column's value, whatever the other columns hold:
    // integers come back as numbers (the view writes their digits), floats
    // through lvx_number_format_util, missing values as "".
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // Rows and columns (hidden ones included) of the frame; 0 after delete_()
    // and for a valid parent (table models have no children).
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    // Column names behind their sort marker, row positions, type icons and
    // left-aligned column titles, whatever the number of rows.
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Makes every attached view read the model again (a begin/end reset).
    void reset_view();
    // Lets go of the worksheet, the frame and the window. Emits nothing; the
    // caller drops the model afterwards.
    void delete_();
    // Frame position of the first column named `col_name`; -1 when there is
    // none and after delete_().
    int get_column_index(const QString& col_name) const;

    // The worksheet whose view state and steps apply; null for a plain frame.
    lumivorexcore::WorksheetPtr ws;
    NumberFormatUtil lvx_number_format_util;
    // Whether column headers show type icons (off in the data preview).
    bool display_column_types = true;

private:
    friend class TestGridItems;

    // The frame column shown at `view_col`: the position of the first view
    // state entry shown there, else `view_col` itself (also without a
    // worksheet); whether that entry, or any entry shown there, is hidden.
    struct ColumnLookup {
        int df_col_no;
        bool first_is_hidden;
        bool any_is_hidden;
    };
    ColumnLookup lookup_column(int view_col) const;
    // Where each grid column's entry was last found in the view state list,
    // by grid column: a header asks for every column, and a scan of the
    // list for each would take the square of the columns. A place is used
    // only while the same entry is there and still shows that grid column;
    // otherwise the list is scanned again. Empty when the list is not one
    // entry per grid column.
    struct EntryPlace {
        int at;
        const lumivorexcore::ColViewStat* entry; // compared, never read
    };
    mutable std::vector<EntryPlace> _entry_of_view;
    // The marker in front of a sorted column's name: one arrow per position in
    // the first SORT step's column list, "↓" ascending, "↑" descending.
    QString sort_indicator(const QString& col_name) const;
    // Makes rows [begin, end) the window, put together from the blocks
    // holding them; on failure the window holds no rows.
    void fill_cache(int64_t begin, int64_t end) const;

    // Blocks of consecutive rows around the view: a window missing from
    // them reads its blocks at once in one query, with the block beyond an
    // edge the window lies near; as the view nears a block's edge, the
    // block beyond is read ahead in the background, so a scroll to the next
    // or previous screen finds its rows already read. Only the few blocks
    // used last are kept.
    struct Blocks;
    mutable std::unique_ptr<Blocks> _blocks;
    // Waits for the blocks being read ahead.
    void wait_for_blocks() const;

    lumivorexcore::DataFramePtr _data;
    // The window: frame rows [_cache_begin, _cache_begin + _cache->rows), all
    // columns in frame order, each cell as its column holds it (a Generic
    // window: no common element type). It moves while answering data(),
    // hence mutable (the blocks too).
    mutable int64_t _cache_begin = 0;
    mutable int64_t _cache_end = FIRST_WINDOW_ROWS;
    mutable std::shared_ptr<const lumivorexcore::FrameWindow> _cache;
    // The text form of each duration column (pandas shows "30 days" when a
    // column holds whole days only); read when a duration is first shown.
    mutable std::vector<lumivorexcore::TimeForm> _duration_forms;
};
