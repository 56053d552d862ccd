#pragma once
// Thin RAII layer over DuckDB's C API. Nothing outside the engine includes
// duckdb.h; everything else goes through these classes.
#include "lumivorexcore/result/OPResult.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

namespace lumivorexcore::duck {

// Microseconds since 1970-01-01 00:00:00 (no time zone).
struct Timestamp {
    int64_t micros = 0;
    bool operator==(const Timestamp& o) const { return micros == o.micros; }
};

// Days since 1970-01-01.
struct Date {
    int32_t days = 0;
    bool operator==(const Date& o) const { return days == o.days; }
};

// A duration in microseconds (DuckDB INTERVAL; a month counts as 30 days).
struct Timedelta {
    int64_t micros = 0;
    bool operator==(const Timedelta& o) const { return micros == o.micros; }
};

// One scalar read from or bound to a statement; monostate is SQL NULL.
using Value = std::variant<std::monostate, bool, int64_t, uint64_t, double, QString, Timestamp, Date, Timedelta>;

inline bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// Logical column kinds, as the engine sees them.
// Timestamps of other units and with a time zone read as Timestamp (UTC
// microseconds); Decimal and the 128-bit integers read as double; Enum reads as
// its text; Time reads as "HH:MM:SS[.ffffff]".
enum class ColumnKind { Boolean, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64,
                        Float, Double, Varchar, Timestamp, Date, Other,
                        Interval, Enum, Decimal, HugeInt, UHugeInt,
                        TimestampS, TimestampMs, TimestampNs, TimestampTz, Time };

// Name and kind of one column of a statement's result.
struct ColumnInfo {
    QString name;
    ColumnKind kind = ColumnKind::Other;
};

class Connection;

// One column of a statement's result copied into this process's memory
// (Connection::copy_columns), read back by row at the cost of a memory
// read, whatever the number of rows. A value reads as QueryResult::value
// gives it. Immutable once made: read from any thread.
class CopiedColumn {
public:
    ~CopiedColumn();
    CopiedColumn(const CopiedColumn&) = delete;
    CopiedColumn& operator=(const CopiedColumn&) = delete;

    ColumnKind kind() const;
    int64_t rows() const;
    // Bytes of memory the copy holds.
    std::size_t bytes() const;
    // Bytes all copies of this process hold.
    static int64_t bytes_held();
    // Row `row` (0 <= row < rows()).
    Value value(int64_t row) const;
    // Asks the processor to fetch what value(row) reads first, so that the
    // reads of rows in any order overlap (a row out of range is ignored).
    void prefetch(int64_t row) const;
    // Consecutive pieces of one column, copied apart (rows [0, n0) of the
    // column, then [n0, n0 + n1)...; all but the last of the same number of
    // rows), read as one column. Throws LVXException for pieces of other
    // kinds or sizes. Coded texts of pieces held by nothing else are made
    // to share one dictionary.
    static std::shared_ptr<CopiedColumn> joined(std::vector<std::shared_ptr<CopiedColumn>> pieces);

    struct Impl;

private:
    friend class Connection;
    explicit CopiedColumn(std::unique_ptr<Impl> d);
    // Coded pieces of `joined` made to share one dictionary, its own.
    static void share_dictionary(Impl& joined);
    // A coded column held by nothing else reads its texts (when few enough)
    // as QStrings made once.
    static void give_dictionary(const std::shared_ptr<CopiedColumn>& column);
    std::unique_ptr<Impl> _d;
};

// One chunk of a streamed result (a few thousand rows) as DuckDB holds it:
// each column a typed array in DuckDB's own layout, read without converting
// cell by cell. Valid only inside the Connection::stream (or
// scan_by_position) callback.
class Chunk {
public:
    int64_t rows() const { return _rows; }
    int column_count() const { return int(_kinds.size()); }
    ColumnKind kind(int col) const { return _kinds[std::size_t(col)]; }
    // The column's name in the statement's result (streams only).
    const QString& name(int col) const { return _names[col]; }
    // The column's values: one element of its C type per row (bool one
    // byte; Timestamp int64 microseconds; Interval {int32 months, int32
    // days, int64 micros}; Enum its dictionary codes of enum_code_size()
    // bytes; Varchar DuckDB's 16-byte strings, read with text()).
    const void* data(int col) const;
    // The column's validity bits (bit r%64 of word r/64 set = present), or
    // null when every value is present.
    const uint64_t* validity(int col) const;
    // The UTF-8 bytes of a Varchar cell.
    std::string_view text(int col, int64_t row) const;
    // The same for every row of a Varchar column at once, into `out` (one
    // view per row; what a missing cell's view holds is left undefined).
    void texts(int col, std::string_view* out) const;

private:
    friend class Connection;
    friend struct PositionedScan;
    void* _chunk = nullptr;
    int _first = 0; // the vector of column 0
    int64_t _rows = 0;
    std::vector<ColumnKind> _kinds;
    QStringList _names;
};

// Integer division rounding toward minus infinity.
int64_t floor_div(int64_t a, int64_t b);
// "HH:MM:SS" of a time of day, with ".ffffff" when the fraction is not zero.
QString clock_text(int64_t micros_of_day);

// An open database (in memory, or a file). Shared by its connections. Its
// statements may call the number functions of NumberFunctions.h.
class Database {
public:
    // ":memory:" (or empty) opens a private in-memory database. Throws
    // LVXException with DuckDB's message when the database cannot be opened.
    explicit Database(const QString& path = QStringLiteral(":memory:"));
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Version text of the linked DuckDB library.
    static QString library_version();

private:
    friend class Connection;
    struct Impl;
    std::unique_ptr<Impl> _d;
};

// The fully read result of one statement, column by column.
class QueryResult {
public:
    QueryResult();
    ~QueryResult();
    QueryResult(QueryResult&&) noexcept;
    QueryResult& operator=(QueryResult&&) noexcept;

    int64_t row_count() const;
    int column_count() const;
    QString column_name(int col) const;
    ColumnKind column_kind(int col) const;
    bool is_null(int col, int64_t row) const;
    // The cell's value; throws LVXException for a column kind this layer
    // cannot read (kind Other) or a position out of range.
    Value value(int col, int64_t row) const;
    // Every value of the column, in row order (as value() gives them,
    // read a chunk at a time).
    std::vector<Value> column(int col) const;

private:
    friend class Connection;
    friend class RowSource;
    struct Impl;
    std::unique_ptr<Impl> _d;
};

// One connection; use it from one thread at a time. interrupt() may be called
// from another thread to cancel the running statement.
class Connection {
public:
    explicit Connection(const std::shared_ptr<Database>& db);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement. Values in `params` are bound to its $1, $2...
    // placeholders, never pasted into the text. On success the rows go to
    // `out` when given. A failure comes back as an error result carrying
    // DuckDB's message in its details; nothing is thrown.
    OPResult execute(const QString& sql, QueryResult* out = nullptr, const std::vector<Value>& params = {});
    // The same, for a statement run many times: it is prepared once and kept
    // with this connection (the few most recently used statements are kept).
    OPResult execute_cached(const QString& sql, QueryResult* out, const std::vector<Value>& params);
    // Forgets the kept statements whose text contains `text` (e.g. the name
    // of a table being dropped); all of them when `text` is empty.
    void forget_cached(const QString& text = {});
    // A row range for statements without parameters. window_range_sql() is
    // a one-row table (columns range_begin, range_end) holding the range
    // [begin, end) that execute_range() set on the connection running the
    // statement. A statement with parameters is planned again on every run;
    // one reading its range from this table is planned once and kept like
    // execute_cached's, yet reads other rows each run. Read by rowid
    // (`FROM t AS s, <window_range_sql()> AS w WHERE s.rowid >= w.range_begin
    // AND s.rowid < w.range_end`), the engine filters the table's scan by
    // the range it finds there.
    static QString window_range_sql();
    // execute_cached() with window_range_sql() holding [begin, end). The
    // range belongs to this connection: like the connection, use it from
    // one thread at a time.
    OPResult execute_range(const QString& sql, QueryResult* out, int64_t begin, int64_t end);
    // Runs one statement and hands its rows to `each` a chunk at a time, in
    // result order, as DuckDB produces them (nothing is kept or converted).
    // `enum_values`, when given, receives the dictionary of every Enum
    // column (empty for the others) before the first chunk. An exception
    // thrown by `each` ends the statement and goes on to the caller.
    OPResult stream(const QString& sql, const std::vector<Value>& params, const std::function<void(const Chunk&)>& each,
                    std::vector<QStringList>* enum_values = nullptr);
    // Hands the values of `columns` (SQL expressions over `table`, a table
    // or subquery whose rowid gives each row's position in 0 .. rows - 1)
    // to `each` as the engine's threads scan them: several calls at once,
    // in no order, each giving `count` rows of `chunk` from its row `from`
    // on, which are the rows at positions `at` .. `at + count - 1`. Nothing
    // is buffered or copied between the scan and `each`. Fails (after calls
    // to `each`) when a position lies outside [0, rows) or the positions met
    // do not cover each one exactly once. An exception thrown by `each` ends
    // the statement and goes on to the caller.
    OPResult scan_by_position(
        const QString& table, const QStringList& columns, int64_t rows,
        const std::function<void(const Chunk& chunk, int64_t from, int64_t count, int64_t at)>& each);
    // Byte size of the codes of an Enum of n values.
    static int enum_code_size(int64_t n);
    // Runs `sql` and copies its rows into this process's memory: its first
    // column is each row's position, which must run first, first + 1, ...
    // first + rows - 1 in result order; every other column becomes one
    // CopiedColumn of `rows` rows in `out`. Fails, leaving `out` empty, for a
    // column this layer cannot read (kind Other), rows out of order or
    // another number of rows, or when `cancelled` (asked between chunks)
    // answers true.
    OPResult copy_columns(const QString& sql, int64_t first, int64_t rows, const std::function<bool()>& cancelled,
                          std::vector<std::shared_ptr<CopiedColumn>>* out);
    // The same for statements run one after the other, whose rows together
    // run from `first` in order, each giving columns of the same types (a
    // statement reading one block of a table's rows runs as one task of
    // the engine's, where one reading many has its threads share them).
    OPResult copy_columns(const std::vector<QString>& sqls, int64_t first, int64_t rows,
                          const std::function<bool()>& cancelled, std::vector<std::shared_ptr<CopiedColumn>>* out);
    // Prepares a statement without running it and gives the names and kinds of
    // its result columns.
    OPResult describe(const QString& sql, std::vector<ColumnInfo>* out, const std::vector<Value>& params = {});
    void interrupt();

    // Quotes a name as an SQL identifier ("a""b").
    static QString quote_identifier(const QString& name);
    // Quotes a text as an SQL string literal ('it''s').
    static QString quote_literal(const QString& text);

private:
    friend class Appender;
    std::shared_ptr<Database> _db;
    struct Impl;
    std::unique_ptr<Impl> _d;
};

// Appends rows to an existing table through DuckDB's appender: much faster
// than one INSERT per row. Values are cast to the column types.
class Appender {
public:
    // Throws LVXException when the table cannot be opened for appending.
    Appender(Connection& con, const QString& table);
    ~Appender();
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    int column_count() const;
    // Appends one row; it must hold one value per column.
    OPResult append_row(const std::vector<Value>& row);
    // Writes the pending rows to the table; also done by the destructor.
    OPResult close();

private:
    struct Impl;
    std::unique_ptr<Impl> _d;
};

// The type of one column of a RowSource.
struct SourceColumn {
    // Boolean, the integer kinds, Float, Double, Varchar, Timestamp,
    // Interval or Enum.
    ColumnKind kind = ColumnKind::Varchar;
    // The dictionary of an Enum column (at least one value, no repeats).
    QStringList enum_values = {};
};

// The rows of a RowSource being produced, a block at a time, in DuckDB's
// layout (see Chunk::data).
class SourceChunk {
public:
    // The column's value array (fixed-width and Enum columns).
    void* data(int col);
    void set_missing(int col, int64_t row);
    // A Varchar cell (the bytes, valid UTF-8, are copied).
    void set_text(int col, int64_t row, const char* bytes, std::size_t size);
    // Varchar cells [0, rows) at once, texts[r] the bytes of row r (copied),
    // which must be valid UTF-8.
    void set_texts(int col, const std::string_view* texts, int64_t rows);

private:
    friend class RowSource;
    SourceChunk() = default;
    std::vector<void*> _vectors;
    std::vector<bool> _validity_ready;
};

// Rows the engine produces for a statement to read as a table, without
// staging them anywhere: while the source lives, table_sql() is a call of a
// table function that reads its rows in order, `fill` producing rows
// [begin, begin + rows) at a time (rows <= chunk_capacity()), called from
// the thread running the statement. A statement reading it fails when
// `fill` throws; failure() then gives what it threw.
//
// A source read by many statements, each from its own thread, once per
// statement (columns kept outside the store, read as a frame's table) is
// made `with_rowid`: its rows then carry their position in a last BIGINT
// column named rowid, as a stored table's do, and `fill` is called from any
// thread running such a statement, so it must only read shared state.
//
// A `ranged` source gives a statement only its rows [begin, end) of the
// window range of the connection that prepared it (execute_range), `fill`
// called with those row numbers: a statement computing over a window's rows
// is prepared once and run for any window. Its `fill` too may be called
// from any thread.
class RowSource {
public:
    using Fill = std::function<void(SourceChunk&, int64_t begin, int64_t rows)>;
    // Throws LVXException for a column kind a source cannot produce.
    RowSource(std::vector<SourceColumn> columns, int64_t rows, Fill fill, bool with_rowid = false,
              bool ranged = false);
    ~RowSource();
    RowSource(const RowSource&) = delete;
    RowSource& operator=(const RowSource&) = delete;

    // "lvx_rows(<number>)", for a FROM clause of a statement of any
    // connection of this process.
    QString table_sql() const;
    // The kinds of its columns, the rowid left out.
    const std::vector<ColumnKind>& kinds() const;
    std::exception_ptr failure() const;
    static int64_t chunk_capacity();
    // Rows [begin, begin + rows) into `out` as a statement reading them would
    // give them (the rowid left out), `fill` called on this thread alone:
    // no statement, so the engine's threads hold no chunks of a wide
    // source's every column. `rows` is at most chunk_capacity() and the
    // range within the source; what `fill` throws is thrown.
    void read(int64_t begin, int64_t rows, QueryResult* out) const;

    struct Impl;
    // The table function's step, called by DuckDB: the next rows of a
    // statement into its output chunk.
    static void produce(void* info, void* output);

private:
    std::shared_ptr<Impl> _d;
};

// Rows of a table marked in this process's memory (row r: bit r % 64 of
// word r / 64), for statements of any connection to test while the set
// lives: test_sql() filters a scan in its order, where a join with a table
// of the marks would need a sort to restore it.
class RowSet {
public:
    RowSet(std::vector<uint64_t> bits, int64_t rows);
    ~RowSet();
    RowSet(const RowSet&) = delete;
    RowSet& operator=(const RowSet&) = delete;

    // "lvx_row_in(<number>, <row>)": whether row `row` (an SQL integer
    // expression) is marked; false for a row outside [0, rows), NULL for a
    // NULL row. A statement naming a set no longer alive fails.
    QString test_sql(const QString& row) const;

    struct Impl;

private:
    std::shared_ptr<Impl> _d;
};

// Each row's place in another order, held in this process's memory for
// statements of any connection to read while the map lives: lookup_sql()
// gives a row its place in a scan, where a join with a table of the places
// would cost a hash table of every row.
class PositionMap {
public:
    // `places[r]`: the place of row r, or -1 for a row without one.
    explicit PositionMap(std::vector<int64_t> places);
    ~PositionMap();
    PositionMap(const PositionMap&) = delete;
    PositionMap& operator=(const PositionMap&) = delete;

    // "lvx_place_of(<number>, <row>)": the place of row `row` (an SQL
    // integer expression); NULL for a row without one or outside the map,
    // and for a NULL row. A statement naming a map no longer alive fails.
    QString lookup_sql(const QString& row) const;

    struct Impl;

private:
    std::shared_ptr<Impl> _d;
};

} // namespace lumivorexcore::duck
