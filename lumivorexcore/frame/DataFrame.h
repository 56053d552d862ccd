#pragma once
// The engine's data frame: an immutable table in the engine's in-process
// DuckDB database, shared by handle.
#include "lumivorexcore/conn/ConnDef.h"
#include "lumivorexcore/frame/FrameValue.h"
#include "lumivorexcore/fwd.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace lumivorexcore {

namespace duck {
class PendingOrder;
}

// The aggregations of a pivot table.
enum class PivotAgg { MEAN, SUM, MEDIAN, MIN, MAX, STD, VAR, PROD };

// A block of consecutive rows read in one query and converted to one common
// element type, the way pandas turns a slice of a frame into one array:
// - Uniform: every column has the same type (not text or category); each cell
//   is a value of that type (`element_dtype`).
// - CommonNumeric: the columns are numeric of different types; every cell is
//   converted to the common type `element_dtype` (a float type as soon as one
//   column is float: integer cells then arrive as double).
// - Generic: anything else; each cell is a plain value of its own column
//   (int, double, bool, text, timestamp, duration or missing).
// Missing cells are monostate in every kind.
struct FrameWindow {
    enum class Kind { Uniform, CommonNumeric, Generic };

    Kind kind = Kind::Generic;
    QString element_dtype;      // empty for Generic
    int64_t first_row = 0;      // frame position of the window's first row
    int64_t rows = 0;
    std::vector<int> columns;   // frame column numbers, in window order
    QStringList column_dtypes;  // type name of each window column
    std::vector<CellValue> cells; // row-major: rows x columns.size()

    const CellValue& at(int64_t row, int col) const
    {
        return cells[std::size_t(row) * columns.size() + std::size_t(col)];
    }
    // Python text of a cell: the element type decides for Uniform and
    // CommonNumeric windows, the column's type for Generic ones.
    QString text(int64_t row, int col) const;
};

// An immutable frame. Every operation that changes data makes a new frame;
// a table is dropped when the last frame using it goes. Frames are safe to
// read from several threads at once.
//
// A frame made by a step that only adds, replaces, renames or drops columns
// stores its new columns alone, in a table of their own, over the tables of
// the frame it came from (with_new_columns), or keeps row-wise expressions
// computed when read (with_computed_columns); it reads as one frame
// everywhere through table_sql(). A frame over too many tables is made
// whole again in one table. A sort of many rows, and a filter of such a
// sort, hold the positions of their input's rows (sorted(), kept_rows());
// their rows are stored whole the first time a read needs them so.
//
// Frames have no index: rows are positions 0..row_count()-1 in table order.
// Column names are any text (pandas allows duplicates; the readers make them
// unique). In SQL, a frame's table and columns have engine-made names
// (table_sql(), column_sql()), so no column name ever reaches a statement.
class DataFrame : public std::enable_shared_from_this<DataFrame> {
public:
    ~DataFrame();
    DataFrame(const DataFrame&) = delete;
    DataFrame& operator=(const DataFrame&) = delete;

    // --- creation ---------------------------------------------------------
    // A new frame from a SELECT statement, run against the frame store; the
    // statement may read any frame's table (table_sql(), column_sql()) and
    // use $1.. placeholders bound to `params`. The rows keep the order the
    // statement gives them (use ORDER BY where a join or grouping is
    // involved). The columns take `names` when given (one per result
    // column), else the statement's column names made unique. Types are
    // normalised: dates and timestamps of any unit become datetime64[ns],
    // decimals and 128-bit integers float64, NaN a missing value, other
    // types text. Throws UserError with DuckDB's message when it fails.
    static DataFramePtr from_query(const QString& select_sql, const std::vector<CellValue>& params = {},
                                   const QStringList& names = {});
    // The same for a statement whose columns are all of the kinds frames
    // store (Boolean, the integer kinds, Float and Double without NaN,
    // Varchar, Timestamp, Interval, Enum), as a duck::RowSource gives them:
    // the rows are stored as they come, without converting.
    static DataFramePtr from_frame_kinds(const QString& select_sql, const QStringList& names);
    // True when `e`, thrown by from_query, is DuckDB refusing an integer
    // result beyond its 64-bit column type (a sum or product too large).
    static bool is_integer_overflow(const std::exception& e);
    // A frame from rows of values; `dtypes` are type names ("int64",
    // "object", "category", ...). Throws on an unknown type or a value that
    // does not fit its column.
    static DataFramePtr from_rows(const QStringList& names, const QStringList& dtypes,
                                  const std::vector<std::vector<CellValue>>& rows);
    // The same with row `r` (0 <= r < row_count) made by `make_row(r, &row)`
    // as it is stored: `row` comes holding one missing value per column. Only
    // one row is held at a time.
    static DataFramePtr from_row_source(const QStringList& names, const QStringList& dtypes, int64_t row_count,
                                        const std::function<void(int64_t, std::vector<CellValue>*)>& make_row);
    // A frame whose rows `fill` appends, in frame order, to a new table of
    // the given column types (sql_type of each dtype; a category column is
    // text there and becomes an enum of its sorted distinct values). Throws
    // on an unknown type; what `fill` throws goes on to the caller.
    static DataFramePtr from_appender(const QStringList& names, const QStringList& dtypes,
                                      const std::function<void(duck::Connection&, duck::Appender&)>& fill);
    // A frame made of some of this frame's columns and new ones, storing the
    // new columns alone: `layout` lists the new frame's columns, each either
    // a position in this frame (>= 0), shared with it, or -(k+1) for column k
    // of `new_sql`. `new_sql` is a SELECT over this frame (table_sql(),
    // column_sql(), $1.. bound to `params`) giving one row per row of this
    // frame, in frame order (a projection of table_sql() keeps it). Types
    // are normalised as from_query does. Throws UserError when the statement
    // fails or gives another number of rows.
    DataFramePtr with_new_columns(const QString& new_sql, const std::vector<CellValue>& params,
                                  const std::vector<int>& layout, const QStringList& names) const;
    // The same with the new columns taken from `added`, a frame of as many
    // rows stored whole (from_appender, from_query), whose table is shared.
    // Throws UserError when the row counts differ.
    DataFramePtr with_columns_of(const DataFramePtr& added, const std::vector<int>& layout,
                                 const QStringList& names) const;
    // The same with the new columns computed when read instead of stored:
    // `exprs` are row-wise, deterministic SQL expressions over this frame's
    // table_sql() aliased `s`, reading only the frame columns `reads` (as
    // s.<column_sql()>); outside quoted texts every $n is bound to `params`.
    // Windows compute
    // only their rows; every other read goes through table_sql() as for
    // stored columns. Unless `may_fail` is false (expressions no value can
    // make fail, such as floating-point arithmetic), each expression is
    // evaluated over every row once here, so one that fails throws UserError
    // now, not when read; `checks` (expressions like `exprs`), when given,
    // are evaluated in their place: the parts that may fail, each of which
    // the expressions read on every row. Returns null
    // when it cannot be computed when read (columns read from unrelated
    // tables, a parameter of a kind without a literal): the caller then
    // stores the new columns. The computed columns of a chain of such steps
    // are kept as expressions over its stored table, read in one SELECT; a
    // chain grown long, or whose expressions grow too long, is stored whole
    // again.
    // A frame held as an order computes them over its base and stays an
    // order over the base with the new columns (its rows are not stored);
    // one that holds some of the base's rows does so only for expressions
    // that cannot fail (else null: the caller stores them).
    DataFramePtr with_computed_columns(const QStringList& exprs, const std::vector<CellValue>& params,
                                       const std::vector<int>& reads, const std::vector<int>& layout,
                                       const QStringList& names, bool may_fail = true,
                                       const QStringList& checks = {}) const;
    // The frame `made` (just made by from_query or from_frame_kinds, and
    // held by the caller alone) with its columns `cols` set to `exprs`
    // (row-wise SQL over its table_sql() aliased `s`, $1.. bound to
    // `params`) on the rows that meet `rows` (a condition over s.rowid), in
    // its own table: nothing is copied, and later reads compute nothing. The
    // values keep their column's type. A frame with columns computed when
    // read (with_computed_columns of one just made) takes them in its
    // stored table, the expressions reading its stored columns alone. Null,
    // changing nothing (`made` stays the caller's), when another frame or
    // copy shares its table or a column set is computed when read or read
    // by a computed one.
    // Throws UserError when the statement fails.
    static DataFramePtr with_cells_set(DataFramePtr&& made, const std::vector<int>& cols, const QStringList& exprs,
                                       const QString& rows, const std::vector<CellValue>& params);
    // A frame of the columns of `source` (made with_rowid), not stored: every
    // read of them reads the source, which lives (with what it reads from)
    // as long as some frame uses its columns. Later steps, windows, saving
    // and exports read them through table_sql() like stored columns;
    // with_columns_of() puts them beside another frame's. Types as
    // from_frame_kinds gives them.
    static DataFramePtr over_source(std::shared_ptr<duck::RowSource> source, const QStringList& names,
                                    int64_t rows);
    // Number of tables holding the frame's columns (1 for a frame stored
    // whole), counting the columns computed when read by each step as one;
    // 1 for a frame held as an order over another (sorted()), as it is
    // stored when read otherwise.
    int stored_tables() const { return _order ? 1 : int(_parts.size()); }
    // A frame with no rows and no columns.
    static DataFramePtr empty();

    // --- shape and columns ------------------------------------------------
    int64_t row_count() const { return _rows; } // shape[0]
    int column_count() const { return int(_names.size()); }
    const QStringList& columns() const { return _names; }
    QString column_name(int col) const;
    // Position of the first column of that name, or -1.
    int column_index(const QString& name) const;
    QString dtype(int col) const;
    const QStringList& dtypes() const { return _dtypes; }

    // --- cells ------------------------------------------------------------
    // The value at a position; negative positions count from the end.
    // Throws LVXException out of range.
    CellValue value(int64_t row, int col) const;
    // The Python text of that value ("" when missing).
    QString cell_text(int64_t row, int col) const;
    // Rows [begin, end) (clipped to the frame) of the given columns (all when
    // empty). With `common_type` false the window is Generic: every cell
    // keeps its own column's value.
    // A frame of many rows is copied into memory in the background on its
    // first short window (up to 10,000 rows: the grid's): its later short
    // windows read that copy, at the cost of a memory read whatever the
    // frame's size and position. The copied columns are shared by the frames
    // reading the same values; only the copies of the few frames windowed
    // last are kept, and none is made while memory is short. Until the copy
    // is ready, a short window whose columns read only copied columns (a
    // step's input shown before) reads those copies, computing the columns
    // a step computes when read over the window's rows alone.
    // Other windows are one statement: the rowid range of each table holding
    // some of the columns, kept prepared by the connection that ran it
    // (without parameters when it computes columns: Connection::
    // execute_range). A connection is leased to one thread at a time
    // (FrameStore::Lease), so a kept statement is only ever run by one
    // thread at a time; the statements reading a table are forgotten when
    // the table is dropped with its last frame.
    FrameWindow window(int64_t begin, int64_t end, const std::vector<int>& cols = {},
                       bool common_type = true) const;
    // True when the next short window reads the frame's copy in memory.
    bool windows_by_position() const;
    // The bytes the copies in memory that short windows read may hold
    // together, for all frames (by default half the engine's share of the
    // machine's memory: what they may take of its limit). The columns read
    // least recently are released to make room for a frame's copy; a
    // column is released too once no frame windowed reads it. A copy that
    // does not fit alone is not made. A negative budget sets the default.
    static int64_t window_copy_budget();
    static void set_window_copy_budget(int64_t bytes);
    // The bytes the copies hold now.
    static int64_t window_copy_bytes();
    // Number of missing values in a column.
    int64_t null_count(int col) const;

    // --- derived frames ---------------------------------------------------
    // The first n rows (all but the last -n when n is negative).
    DataFramePtr head(int64_t n) const;
    // The last n rows (all but the first -n when n is negative).
    DataFramePtr tail(int64_t n) const;
    // Some of the columns, in the order given (shares this frame's table).
    DataFramePtr select_columns(const std::vector<int>& cols) const;
    // Throws UserError naming a missing column.
    DataFramePtr select_columns(const QStringList& names) const;
    // The same data under other names (shares this frame's table).
    DataFramePtr with_column_names(const QStringList& names) const;
    // n rows picked by `method`, in frame order. A negative n, or ALL, keeps
    // every row; RANDOM picks the same rows for the same seed.
    DataFramePtr sample(SamplingMethod method, int64_t n, uint64_t seed = 0) const;
    // pandas' describe(): for the numeric columns the rows count, mean, std
    // (n-1), min, 25%, 50%, 75%, max (linear quantiles, missing values left
    // out), all float64; without numeric columns count, unique, top and freq
    // of every column, as text. The statistic names are the leading "index"
    // column. Throws UserError for a frame without columns.
    DataFramePtr describe() const;
    // pandas' value_counts() of a column, its first `limit` rows: "value"
    // and "count" (int64), most frequent first, equal counts in the order
    // their values were first seen; missing values left out.
    DataFramePtr value_counts(int col, int64_t limit) const;
    // pandas' pivot_table(values=, index=, columns=, aggfunc=): the group
    // columns first, rows in ascending key order (missing keys left out),
    // then one column per label value in ascending order named by its text,
    // or, without a label column, one column named `value_column`. Groups
    // whose aggregate is missing are left out; a sum of no values is 0 and a
    // product 1; std and var divide by n-1.
    DataFramePtr pivot_table(const QString& value_column, const QStringList& index_columns,
                             const std::optional<QString>& column_label, PivotAgg agg) const;
    // Drops rows, or columns, whose values are all missing.
    DataFramePtr drop_all_missing_rows() const;
    DataFramePtr drop_all_missing_columns() const;

    // --- orders -----------------------------------------------------------
    // The rows ordered by `terms` (ORDER BY terms over the columns of
    // sql_columns().table_sql(), as sql_columns().column_sql() names them);
    // equal rows keep their order. A frame of many rows gives a frame held as
    // an order over this one (over this one's own base when it is such a
    // frame): one position per row in a table of its own, not a copy of the
    // rows. Its windows, its cells, the reads through order_base(),
    // kept_rows(), any_order_sql() and unordered_sql(), and the columns
    // with_computed_columns() adds read the base's rows through it; any
    // other read stores its rows whole first, once (at a sort's cost). A
    // frame of few rows is stored whole at once.
    DataFramePtr sorted(const QStringList& terms) const;
    // For a frame held as an order over another: that frame; else null.
    DataFramePtr order_base() const;
    // The frame whose column_sql() names this frame's columns in sorted()'s
    // terms, kept_rows()' condition and any_order_sql(): order_base() for a
    // frame held as an order, else this frame.
    const DataFrame& sql_columns() const;
    // The rows for which `condition` holds, in frame order: `condition` is
    // over sql_columns().table_sql() aliased `o` (sql_columns() names the
    // columns, $1.. bound to `params`), deterministic, and must not read the
    // rowid. A frame held as an order keeps its rows as an order over the
    // same base.
    DataFramePtr kept_rows(const QString& condition, const std::vector<CellValue>& params) const;
    // The frame's rows in an order of the engine's choosing, as a table with
    // sql_columns()' columns, for reads whose result does not depend on the
    // order of the rows (no rowid): for a frame held as an order, its base's
    // rows that it holds, read without storing them; else table_sql().
    QString any_order_sql() const;
    // The same with one more column, lvx_pos: each row's position in this
    // frame (0 to row_count() - 1), for aggregates that read the rows in
    // frame order whatever order they arrive in. `sql` reads what `keep`
    // holds: valid while it lives.
    struct PositionedRows {
        QString sql;
        std::shared_ptr<const void> keep;
    };
    PositionedRows positioned_rows() const;
    // For a frame held as an order: the base rows it holds, as
    // any_order_sql() reads them, with one more column, lvx_pos, each row's
    // position in the base, and `order`, the base positions of this frame's
    // rows in frame order, row_count() of them (read from the order's
    // positions, no join, on another thread meanwhile; the last reader's to
    // write over). For any other frame: positioned_rows() and no order.
    struct BaseRows {
        QString sql;
        std::shared_ptr<duck::PendingOrder> order;
    };
    BaseRows base_rows_in_order() const;
    // The same with the columns column_sql() names (no rowid), for reads over
    // the frame's own columns whose result does not depend on the order of
    // the rows (distinct values, counts, extremes).
    QString unordered_sql() const;

    // --- SQL --------------------------------------------------------------
    // The frame's table in SQL, with a rowid giving each row's position: the
    // quoted name of its table when it is stored whole (shared by frames made
    // with select_columns and with_column_names), else a subquery joining its
    // tables by position.
    QString table_sql() const;
    // The quoted name of a column in that table.
    QString column_sql(int col) const;
    // "SELECT <col> AS <name>, ... FROM <table>": the frame under its own
    // column names, rows in frame order; for exports.
    QString select_sql() const;
    // What names the values of column `col`, in frame order, while they
    // exist, so that what is made of them can be kept: frames showing the
    // same values (a rename, a selection of columns, the same table) give
    // the same key, never given to other values; `alive` expires once the
    // values are gone.
    struct ColumnIdentity {
        QString key;
        std::weak_ptr<const void> alive;
    };
    ColumnIdentity column_identity(int col) const;

private:
    struct Table;
    struct Token {};
    // Where a column is stored: column `phys` of table `part`.
    struct Slot {
        int part = 0;
        int phys = 0;
    };

public:
    DataFrame(Token, std::vector<std::shared_ptr<Table>> parts, std::vector<Slot> where, QStringList names,
              QStringList dtypes, int64_t rows);

private:
    static DataFramePtr make_from_table(const QString& table, const QStringList& names, int64_t rows_hint = -1);
    static DataFramePtr create(const QString& select_sql, const std::vector<CellValue>& params,
                               const QStringList& names, bool normalised);
    static DataFramePtr make_from_table(const std::shared_ptr<Table>& table, const QStringList& names,
                                        int64_t rows_hint);
    QString select_list(bool with_names) const;
    DataFramePtr rows_where(const QString& condition) const;

    // A frame over the tables its columns use (of `parts`).
    static DataFramePtr make(const std::vector<std::shared_ptr<Table>>& parts, std::vector<Slot> where,
                             QStringList names, QStringList dtypes, int64_t rows);
    DataFramePtr compacted() const;
    // A frame held as an order: `positions` (one column, rows in frame
    // order) gives the position in `base` of each row.
    // `held` marks the base rows held when they are not all held, and
    // `held_condition`, when not empty, is the condition they alone meet
    // (Order::held_condition).
    static DataFramePtr over_order(const DataFramePtr& base, DataFramePtr positions,
                                   std::shared_ptr<Table> held = nullptr, QString held_condition = {});
    // The held rows (Order::held) that `from` (a FROM clause and its WHERE,
    // $1.. bound to `params`) gives, by their base row `rowid` (an SQL
    // expression).
    static std::shared_ptr<Table> held_rows(const QString& rowid, const QString& from,
                                            const std::vector<CellValue>& params);
    // The held rows of the base rows `positions` (an order's) names.
    static std::shared_ptr<Table> held_rows(const DataFrame& positions);
    // For a frame held as an order: its rows whose position meets
    // `rowid_condition` (over rowid alone), held as an order when many.
    DataFramePtr rows_at(const QString& rowid_condition) const;
    // For a frame held as an order: the frame stored whole, made on the
    // first call (throws UserError when it cannot be); else null.
    DataFramePtr stored_whole() const;
    // with_computed_columns() of a frame held as an order.
    DataFramePtr order_with_computed_columns(const QStringList& exprs, const std::vector<CellValue>& params,
                                             const std::vector<int>& reads, const std::vector<int>& layout,
                                             const QStringList& names, bool may_fail, const QStringList& checks) const;
    // Window `w` of rows [begin, end), its columns and cells laid out,
    // filled from the copies in memory of the stored columns its columns
    // read, before the frame's own copy is ready: stored columns as copied,
    // columns computed when read computed over the window's rows alone.
    // False, leaving the cells as they were, unless all those copies are
    // held.
    bool window_from_copied_sources(FrameWindow* w, int64_t begin, int64_t end) const;
    // For a frame held as an order: window `w` of rows [begin, end), its
    // columns and cells laid out, filled.
    FrameWindow order_window(FrameWindow w, int64_t begin, int64_t end) const;
    struct Order;
    std::shared_ptr<Order> _order;
    struct WindowCopy;
    std::shared_ptr<WindowCopy> _copy;
    // The copied columns short windows read, one per frame column (empty
    // until all are ready). With `start` (a window reads them) they are
    // marked as read last, and the frame starts making those missing.
    std::vector<std::shared_ptr<duck::CopiedColumn>> copy_for_windows(bool start) const;
    // Rows [0, rows) of `columns` (a select list over `table`'s stored table
    // aliased s, each row's rowid first) copied into memory.
    static OPResult copy_rows(const QString& columns, const Table& table, int64_t rows,
                              const std::function<bool()>& cancelled,
                              std::vector<std::shared_ptr<duck::CopiedColumn>>* out);
    // What names the values of column `col` among copied columns.
    QString column_key(int col) const;
    // Copies the columns of this frame not copied yet (in the background).
    void make_window_copy() const;

    std::vector<std::shared_ptr<Table>> _parts; // the tables holding the columns; none without columns
    std::vector<Slot> _slots;                   // where each column is stored
    QString _from;                              // table_sql()
    QStringList _names;
    QStringList _dtypes;
    int64_t _rows = 0;
};

// pandas' renaming of duplicate column names read from a file: a repeated
// name gets ".1", ".2"... (skipping names already present), empty names
// become "Unnamed: <position>".
QStringList dedup_column_names(const QStringList& names);

// The names pandas' reset_index() gives `levels` unnamed index levels made
// columns beside `columns`: "index" for one level, "level_0" when a column
// is named so; "level_0", "level_1"... for more. A name a column already
// has is numbered on (".1", ".2"...), where pandas refuses.
QStringList reset_index_names(int levels, const QStringList& columns);

} // namespace lumivorexcore
