/*
 * Runs SQL on DuckDB through its C API and moves rows both ways between the engine and Qt types. A
 * Connection prepares and runs statements and hands rows back as a held QueryResult, as streamed
 * chunks, or as columns copied to memory; an Appender writes rows, and a RowSource lets a C++
 * callback be read as a table. The table functions find their data by number: a source by the
 * token in its SQL, a window range by connection id in a map owned by the Database. Whatever sets
 * that range must do so before the statement runs, since it is read at execution.
 */
#include "lumivorexcore/frame/DuckDb.h"
#include "lumivorexcore/frame/DuckDbPrivate.h"

#include "lumivorexcore/frame/KeyCodes.h"
#include "lumivorexcore/frame/NumberFunctions.h"
#include "lumivorexcore/frame/OrderedAggregates.h"

#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/TextCodes.h"

#include <duckdb.h>

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace lumivorexcore::duck {

// C++ division cuts towards zero, so the quotient is lowered by one when there is a remainder and
// the signs differ: floor_div(-1, 1000) has q = 0 and remainder -1 and gives -1, while
// floor_div(-2000, 1000) stays at -2. `b` must not be zero.
int64_t floor_div(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Expects a count from 0 up; 3723000045 splits into 3723 seconds and 45 microseconds and gives
// 01:02:03.000045. Hours are not wrapped at a day, so 86400000000 gives 24:00:00.
QString clock_text(int64_t micros_of_day)
{
    const int64_t secs = micros_of_day / 1000000, frac = micros_of_day % 1000000;
    QString t = QStringLiteral("%1:%2:%3")
                    .arg(secs / 3600, 2, 10, QLatin1Char('0'))
                    .arg((secs / 60) % 60, 2, 10, QLatin1Char('0'))
                    .arg(secs % 60, 2, 10, QLatin1Char('0'));
    // The fraction is left out when zero and is otherwise padded to six digits, since 45
    // microseconds must read .000045 and not .45.
    if (frac)
        t += QStringLiteral(".%1").arg(frac, 6, 10, QLatin1Char('0'));
    return t;
}

// --- Database --------------------------------------------------------------

namespace {
// The row range a connection's statements read from window_range_sql().
// Written by the thread using the connection before it runs a statement,
// read by the engine's threads running it.
struct WindowRange {
    std::atomic<int64_t> begin{0};
    std::atomic<int64_t> end{0};
};

// The window range of each open connection of a database, by the engine's
// connection id (numbered per database).
struct WindowRanges {
    // Guards the map, since connections may be opened and closed on some threads while a
    // statement's bind looks up its range on another.
    std::mutex mutex;
    // Shared with the connection and with bound statements, so a binding that still holds a range
    // keeps it valid after the connection has removed its entry.
    std::unordered_map<idx_t, std::shared_ptr<WindowRange>> by_connection;
};
} // namespace

// The address of `ranges` is given to DuckDB when the functions are registered, so this struct
// must stay in place until the database is closed. ~Database closes it in its body, before these
// members are destroyed.
struct Database::Impl {
    duckdb_database db = nullptr;
    std::once_flag functions; // the table functions of RowSource and window ranges registered
    WindowRanges ranges;      // read by the window range function of this database
};

Database::Database(const QString& path) : _d(std::make_unique<Impl>())
{
    // An empty array stands for a database in memory and is passed on as a null path. Other paths
    // are encoded the way the file system expects, which need not be UTF-8.
    const QByteArray p = (path.isEmpty() || path == QLatin1String(":memory:")) ? QByteArray()
                                                                                 : QFile::encodeName(path);
    char* err = nullptr;
    // On failure DuckDB allocates the message, so it is copied into a QString and then given back
    // with duckdb_free.
    if (duckdb_open_ext(p.isEmpty() ? nullptr : p.constData(), &_d->db, nullptr, &err) == DuckDBError) {
        const QString msg = err ? QString::fromUtf8(err) : QStringLiteral("unknown error");
        if (err)
            duckdb_free(err);
        throw LVXException(QStringLiteral("Cannot open the database %1: %2")
                               .arg(path.isEmpty() ? QStringLiteral(":memory:") : path, msg));
    }
}

Database::~Database()
{
    if (_d->db)
        duckdb_close(&_d->db);
}

QString Database::library_version() { return QString::fromLatin1(duckdb_library_version()); }

// --- QueryResult -----------------------------------------------------------

void add_scalar_function(duckdb_connection con, const char* name, std::initializer_list<DUCKDB_TYPE> params,
                         DUCKDB_TYPE result, duckdb_scalar_function_t fn, bool is_volatile)
{
    duckdb_scalar_function f = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(f, name);
    for (DUCKDB_TYPE p : params) {
        duckdb_logical_type t = duckdb_create_logical_type(p);
        duckdb_scalar_function_add_parameter(f, t);
        duckdb_destroy_logical_type(&t);
    }
    duckdb_logical_type out = duckdb_create_logical_type(result);
    duckdb_scalar_function_set_return_type(f, out);
    duckdb_destroy_logical_type(&out);
    // Without this mark DuckDB may take equal arguments to give equal results and compute a call
    // on constants once for the whole statement.
    if (is_volatile)
        duckdb_scalar_function_set_volatile(f);
    duckdb_scalar_function_set_function(f, fn);
    duckdb_register_scalar_function(con, f);
    duckdb_destroy_scalar_function(&f);
}

// Types without a case here, such as lists and structs, become Other. The readers below use that
// to refuse a column's values while still reporting its missing ones.
ColumnKind kind_of(duckdb_type t)
{
    switch (t) {
    case DUCKDB_TYPE_BOOLEAN: return ColumnKind::Boolean;
    case DUCKDB_TYPE_TINYINT: return ColumnKind::Int8;
    case DUCKDB_TYPE_SMALLINT: return ColumnKind::Int16;
    case DUCKDB_TYPE_INTEGER: return ColumnKind::Int32;
    case DUCKDB_TYPE_BIGINT: return ColumnKind::Int64;
    case DUCKDB_TYPE_UTINYINT: return ColumnKind::UInt8;
    case DUCKDB_TYPE_USMALLINT: return ColumnKind::UInt16;
    case DUCKDB_TYPE_UINTEGER: return ColumnKind::UInt32;
    case DUCKDB_TYPE_UBIGINT: return ColumnKind::UInt64;
    case DUCKDB_TYPE_FLOAT: return ColumnKind::Float;
    case DUCKDB_TYPE_DOUBLE: return ColumnKind::Double;
    case DUCKDB_TYPE_VARCHAR: return ColumnKind::Varchar;
    case DUCKDB_TYPE_TIMESTAMP: return ColumnKind::Timestamp;
    case DUCKDB_TYPE_DATE: return ColumnKind::Date;
    case DUCKDB_TYPE_INTERVAL: return ColumnKind::Interval;
    case DUCKDB_TYPE_ENUM: return ColumnKind::Enum;
    case DUCKDB_TYPE_DECIMAL: return ColumnKind::Decimal;
    case DUCKDB_TYPE_HUGEINT: return ColumnKind::HugeInt;
    case DUCKDB_TYPE_UHUGEINT: return ColumnKind::UHugeInt;
    case DUCKDB_TYPE_TIMESTAMP_S: return ColumnKind::TimestampS;
    case DUCKDB_TYPE_TIMESTAMP_MS: return ColumnKind::TimestampMs;
    case DUCKDB_TYPE_TIMESTAMP_NS: return ColumnKind::TimestampNs;
    case DUCKDB_TYPE_TIMESTAMP_TZ: return ColumnKind::TimestampTz;
    case DUCKDB_TYPE_TIME: return ColumnKind::Time;
    default: return ColumnKind::Other;
    }
}

namespace {

// DuckDB stores a decimal as an integer scaled by a power of ten, in a width that depends on the
// declared precision: with scale 2 a stored 12345 is 123.45. The internal type must be asked for,
// as reading with the wrong width would step through the data wrongly. The result is a double, so
// long decimals are rounded.
double decimal_value(duckdb_logical_type lt, void* data, idx_t i)
{
    const double scale = std::pow(10.0, duckdb_decimal_scale(lt));
    switch (duckdb_decimal_internal_type(lt)) {
    case DUCKDB_TYPE_SMALLINT: return static_cast<int16_t*>(data)[i] / scale;
    case DUCKDB_TYPE_INTEGER: return static_cast<int32_t*>(data)[i] / scale;
    case DUCKDB_TYPE_BIGINT: return double(static_cast<int64_t*>(data)[i]) / scale;
    default: return duckdb_hugeint_to_double(static_cast<duckdb_hugeint*>(data)[i]) / scale;
    }
}

// An enum cell holds a code into the type's dictionary, stored in one, two or four bytes depending
// on the dictionary's size. The dictionary text comes back as an allocation of its own, which is
// freed here after the copy.
QString enum_value(duckdb_logical_type lt, void* data, idx_t i)
{
    uint64_t idx = 0;
    switch (duckdb_enum_internal_type(lt)) {
    case DUCKDB_TYPE_UTINYINT: idx = static_cast<uint8_t*>(data)[i]; break;
    case DUCKDB_TYPE_USMALLINT: idx = static_cast<uint16_t*>(data)[i]; break;
    default: idx = static_cast<uint32_t*>(data)[i]; break;
    }
    char* s = duckdb_enum_dictionary_value(lt, idx_t(idx));
    const QString v = QString::fromUtf8(s);
    duckdb_free(s);
    return v;
}

} // namespace

// Owns the DuckDB handles of a result that has been read in full. `offsets` runs parallel to
// `chunks`, and `types` and `logical` have one entry for each column. A result made by
// RowSource::read has chunks but no `res`, which is why `has_res` is kept apart.
struct QueryResult::Impl {
    duckdb_result res{};
    bool has_res = false;
    std::vector<duckdb_data_chunk> chunks;
    std::vector<int64_t> offsets; // first row of each chunk
    int64_t rows = 0;
    std::vector<duckdb_type> types;
    std::vector<duckdb_logical_type> logical; // for Enum and Decimal columns, else null

    ~Impl()
    {
        for (auto& c : chunks)
            duckdb_destroy_data_chunk(&c);
        for (auto& l : logical)
            if (l)
                duckdb_destroy_logical_type(&l);
        if (has_res)
            duckdb_destroy_result(&res);
    }

    // Moves the rows from `res` into `chunks`. To be called once, after the statement succeeded,
    // because it appends to the vectors without clearing them.
    void read_all()
    {
        const idx_t ncol = duckdb_column_count(&res);
        for (idx_t c = 0; c < ncol; ++c) {
            types.push_back(duckdb_column_type(&res, c));
            // Enum and decimal cells cannot be decoded from the type id alone: they need the
            // dictionary or the scale, which the logical type carries.
            const bool needs_logical = types.back() == DUCKDB_TYPE_ENUM || types.back() == DUCKDB_TYPE_DECIMAL;
            logical.push_back(needs_logical ? duckdb_column_logical_type(&res, c) : nullptr);
        }
        while (duckdb_data_chunk ch = duckdb_fetch_chunk(res)) {
            const idx_t n = duckdb_data_chunk_get_size(ch);
            // An empty chunk would add the same offset twice. Skipping it keeps `offsets` strictly
            // rising, and it must be freed here because the destructor sees just the chunks that
            // were kept.
            if (n == 0) {
                duckdb_destroy_data_chunk(&ch);
                continue;
            }
            offsets.push_back(rows);
            chunks.push_back(ch);
            rows += int64_t(n);
        }
    }

    // The chunk holding `row` and the row's index inside it.
    std::pair<duckdb_data_chunk, idx_t> locate(int64_t row) const
    {
        // Finds the first chunk that starts after `row` and steps back one. With offsets 0, 2048
        // and 4096, row 2050 gives chunk 1, index 2, and row 2048 gives chunk 1, index 0. The
        // caller must have checked that `row` is in range: with no chunks the step back would
        // leave the vector.
        auto it = std::upper_bound(offsets.begin(), offsets.end(), row);
        const std::size_t i = std::size_t(it - offsets.begin()) - 1;
        return {chunks[i], idx_t(row - offsets[i])};
    }
};

QueryResult::QueryResult() : _d(std::make_unique<Impl>()) {}
QueryResult::~QueryResult() = default;
QueryResult::QueryResult(QueryResult&&) noexcept = default;
QueryResult& QueryResult::operator=(QueryResult&&) noexcept = default;

int64_t QueryResult::row_count() const { return _d->rows; }

int QueryResult::column_count() const { return int(_d->types.size()); }

QString QueryResult::column_name(int col) const
{
    // Names live in the DuckDB result, so a result filled by RowSource::read, which has none,
    // throws here even for a column that exists.
    if (!_d->has_res || col < 0 || col >= column_count())
        throw LVXException(QStringLiteral("No column %1 in the result").arg(col));
    return QString::fromUtf8(duckdb_column_name(&_d->res, idx_t(col)));
}

ColumnKind QueryResult::column_kind(int col) const
{
    if (col < 0 || col >= column_count())
        throw LVXException(QStringLiteral("No column %1 in the result").arg(col));
    return kind_of(_d->types[std::size_t(col)]);
}

bool QueryResult::is_null(int col, int64_t row) const
{
    if (col < 0 || col >= column_count() || row < 0 || row >= _d->rows)
        throw LVXException(QStringLiteral("No cell (%1, %2) in the result").arg(col).arg(row));
    const auto [chunk, i] = _d->locate(row);
    duckdb_vector vec = duckdb_data_chunk_get_vector(chunk, idx_t(col));
    // DuckDB gives a null mask when a vector has no missing values, so a null pointer means that
    // the row is present.
    uint64_t* validity = duckdb_vector_get_validity(vec);
    return validity && !duckdb_validity_row_is_valid(validity, i);
}

// Reads row `i` of a vector's raw data as type `t`; the caller must have ruled out a missing
// value, since the bytes of such a cell mean nothing. `logical` is used for enum and decimal
// columns and may be null for the others. Integers up to 32 bits widen to int64_t, while 64-bit
// unsigned ones keep their own type as they may not fit.
Value cell(duckdb_type t, duckdb_logical_type logical, void* data, idx_t i)
{
    switch (t) {
    case DUCKDB_TYPE_BOOLEAN: return static_cast<bool*>(data)[i];
    case DUCKDB_TYPE_TINYINT: return int64_t(static_cast<int8_t*>(data)[i]);
    case DUCKDB_TYPE_SMALLINT: return int64_t(static_cast<int16_t*>(data)[i]);
    case DUCKDB_TYPE_INTEGER: return int64_t(static_cast<int32_t*>(data)[i]);
    case DUCKDB_TYPE_BIGINT: return static_cast<int64_t*>(data)[i];
    case DUCKDB_TYPE_UTINYINT: return int64_t(static_cast<uint8_t*>(data)[i]);
    case DUCKDB_TYPE_USMALLINT: return int64_t(static_cast<uint16_t*>(data)[i]);
    case DUCKDB_TYPE_UINTEGER: return int64_t(static_cast<uint32_t*>(data)[i]);
    case DUCKDB_TYPE_UBIGINT: return static_cast<uint64_t*>(data)[i];
    case DUCKDB_TYPE_FLOAT: return double(static_cast<float*>(data)[i]);
    case DUCKDB_TYPE_DOUBLE: return static_cast<double*>(data)[i];
    case DUCKDB_TYPE_VARCHAR: {
        const std::string_view v = view_of(static_cast<duckdb_string_t*>(data)[i]);
        return QString::fromUtf8(v.data(), int(v.size()));
    }
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_TZ: return Timestamp{static_cast<duckdb_timestamp*>(data)[i].micros};
    case DUCKDB_TYPE_TIMESTAMP_S: return Timestamp{static_cast<int64_t*>(data)[i] * 1000000};
    case DUCKDB_TYPE_TIMESTAMP_MS: return Timestamp{static_cast<int64_t*>(data)[i] * 1000};
    // Rounded down rather than towards zero, so times before 1970 keep their order: -1 ns becomes
    // -1 microsecond and not 0.
    case DUCKDB_TYPE_TIMESTAMP_NS: return Timestamp{floor_div(static_cast<int64_t*>(data)[i], 1000)};
    case DUCKDB_TYPE_DATE: return Date{static_cast<duckdb_date*>(data)[i].days};
    case DUCKDB_TYPE_TIME: return clock_text(static_cast<duckdb_time*>(data)[i].micros);
    case DUCKDB_TYPE_INTERVAL: {
        const duckdb_interval iv = static_cast<duckdb_interval*>(data)[i];
        // A month counts as 30 days, since a Timedelta has no calendar: 1 month, 2 days and 5
        // microseconds give 32 days and 5 microseconds, or 2764800000005.
        return Timedelta{(int64_t(iv.months) * 30 + iv.days) * int64_t(86400000000) + iv.micros};
    }
    // Wider than the integers a Value can hold, so these are given as doubles, which are exact up
    // to 2^53.
    case DUCKDB_TYPE_HUGEINT: return duckdb_hugeint_to_double(static_cast<duckdb_hugeint*>(data)[i]);
    case DUCKDB_TYPE_UHUGEINT: return duckdb_uhugeint_to_double(static_cast<duckdb_uhugeint*>(data)[i]);
    case DUCKDB_TYPE_DECIMAL: return decimal_value(logical, data, i);
    case DUCKDB_TYPE_ENUM: return enum_value(logical, data, i);
    default: throw LVXException(QStringLiteral("A column has a type that cannot be read here"));
    }
}

Value QueryResult::value(int col, int64_t row) const
{
    // is_null also checks the column and row and throws if they are out of range, so the lookups
    // below need no checks. A missing value is returned before the type is looked at, so it can be
    // read even from a column of an unreadable type.
    if (is_null(col, row))
        return std::monostate{};
    const auto [chunk, i] = _d->locate(row);
    if (kind_of(_d->types[std::size_t(col)]) == ColumnKind::Other)
        throw LVXException(QStringLiteral("Column '%1' has a type that cannot be read here").arg(column_name(col)));
    duckdb_vector vec = duckdb_data_chunk_get_vector(chunk, idx_t(col));
    return cell(_d->types[std::size_t(col)], _d->logical[std::size_t(col)], duckdb_vector_get_data(vec), i);
}

// Reads a whole column chunk by chunk, which spares the search for the chunk that value() makes
// for each cell. The outcome is the same: missing values become monostate, and an unreadable type
// throws at the first value that is present, so a column of nothing but missing values still
// reads.
std::vector<Value> QueryResult::column(int col) const
{
    if (col < 0 || col >= column_count())
        throw LVXException(QStringLiteral("No column %1 in the result").arg(col));
    const duckdb_type t = _d->types[std::size_t(col)];
    const bool unreadable = kind_of(t) == ColumnKind::Other; // only missing values read
    const duckdb_logical_type logical = _d->logical[std::size_t(col)];
    std::vector<Value> out;
    out.reserve(std::size_t(_d->rows));
    for (duckdb_data_chunk chunk : _d->chunks) {
        duckdb_vector vec = duckdb_data_chunk_get_vector(chunk, idx_t(col));
        void* data = duckdb_vector_get_data(vec);
        uint64_t* validity = duckdb_vector_get_validity(vec);
        const idx_t n = duckdb_data_chunk_get_size(chunk);
        for (idx_t i = 0; i < n; ++i)
            if (validity && !duckdb_validity_row_is_valid(validity, i))
                out.emplace_back(std::monostate{});
            else if (unreadable)
                throw LVXException(QStringLiteral("Column '%1' has a type that cannot be read here").arg(column_name(col)));
            else
                out.push_back(cell(t, logical, data, i));
    }
    return out;
}

// --- Connection ------------------------------------------------------------

namespace {
// Makes the table functions of RowSource and of window ranges (read from
// `ranges`) and the number functions known to the database of `con`.
void register_functions(duckdb_connection con, WindowRanges* ranges);

// Takes over `ctx` and destroys it, so the caller must not use it afterwards.
idx_t connection_id(duckdb_client_context ctx)
{
    const idx_t id = duckdb_client_context_get_connection_id(ctx);
    duckdb_destroy_client_context(&ctx);
    return id;
}
} // namespace

struct Connection::Impl {
    duckdb_connection con = nullptr;
    idx_t id = 0;
    // Shared with the statements bound on this connection, which keep the pointer and not the
    // numbers. A changed range therefore reaches a statement that is already prepared.
    std::shared_ptr<WindowRange> range = std::make_shared<WindowRange>();
    // Statements kept by execute_cached, most recently used last.
    struct Cached {
        QString sql;
        duckdb_prepared_statement st = nullptr;
    };
    static constexpr std::size_t MAX_CACHED = 16;
    std::vector<Cached> cached;

    // The statement must be destroyed before its entry goes, as Cached does not free its handle
    // itself. Entries after `i` move down by one, which matters to a loop that drops several.
    void drop_cached(std::size_t i)
    {
        duckdb_destroy_prepare(&cached[i].st);
        cached.erase(cached.begin() + std::ptrdiff_t(i));
    }
};

// Opens the connection, registers the functions if this is the database's first, and enters the
// connection's range under its id. The entry has to be there before a statement is bound, because
// lvx_window() and ranged sources look it up by that id and fail without it.
Connection::Connection(const std::shared_ptr<Database>& db) : _db(db), _d(std::make_unique<Impl>())
{
    if (!db)
        throw LVXException(QStringLiteral("No database to connect to"));
    if (duckdb_connect(db->_d->db, &_d->con) == DuckDBError)
        throw LVXException(QStringLiteral("Cannot connect to the database"));
    WindowRanges& ranges = db->_d->ranges;
    // Functions belong to the database and not to the connection, so one registration serves the
    // later connections too. call_once makes a second connection opened at the same time wait
    // until they are there.
    std::call_once(db->_d->functions, [&] { register_functions(_d->con, &ranges); });
    duckdb_client_context ctx = nullptr;
    duckdb_connection_get_client_context(_d->con, &ctx);
    _d->id = connection_id(ctx);
    std::lock_guard<std::mutex> lock(ranges.mutex);
    ranges.by_connection[_d->id] = _d->range;
}

// Goes backwards through the set-up: the prepared statements are destroyed while their connection
// is still open, then the range entry is removed, then the connection is closed. `_db` keeps the
// database and its map alive meanwhile.
Connection::~Connection()
{
    forget_cached();
    {
        WindowRanges& ranges = _db->_d->ranges;
        std::lock_guard<std::mutex> lock(ranges.mutex);
        ranges.by_connection.erase(_d->id);
    }
    if (_d->con)
        duckdb_disconnect(&_d->con);
}

// Meant to be called from another thread than the one running the statement. The stopped statement
// then fails with DuckDB's interrupt error, which statement_error reports as CANCELLED.
void Connection::interrupt() { duckdb_interrupt(_d->con); }

namespace {

// Chooses the bind call by the type the Value holds. The last branch takes what is left, a
// Timedelta, and binds it as microseconds alone with no months or days, so the length bound is
// exact.
duckdb_state bind_value(duckdb_prepared_statement st, idx_t idx, const Value& v)
{
    return std::visit(
        [&](const auto& x) -> duckdb_state {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return duckdb_bind_null(st, idx);
            else if constexpr (std::is_same_v<T, bool>)
                return duckdb_bind_boolean(st, idx, x);
            else if constexpr (std::is_same_v<T, int64_t>)
                return duckdb_bind_int64(st, idx, x);
            else if constexpr (std::is_same_v<T, uint64_t>)
                return duckdb_bind_uint64(st, idx, x);
            else if constexpr (std::is_same_v<T, double>)
                return duckdb_bind_double(st, idx, x);
            else if constexpr (std::is_same_v<T, QString>) {
                const QByteArray u = x.toUtf8();
                return duckdb_bind_varchar_length(st, idx, u.constData(), idx_t(u.size()));
            } else if constexpr (std::is_same_v<T, Timestamp>)
                return duckdb_bind_timestamp(st, idx, duckdb_timestamp{x.micros});
            else if constexpr (std::is_same_v<T, Date>)
                return duckdb_bind_date(st, idx, duckdb_date{x.days});
            else
                return duckdb_bind_interval(st, idx, duckdb_interval{0, 0, x.micros});
        },
        v);
}

// DuckDB counts parameters from 1, so params[0] goes to index 1, and the error text uses the same
// numbers. Stops at the first parameter that fails.
OPResult bind_all(duckdb_prepared_statement st, const std::vector<Value>& params)
{
    for (std::size_t i = 0; i < params.size(); ++i)
        if (bind_value(st, idx_t(i + 1), params[i]) == DuckDBError)
            return OPResult::make_error(QStringLiteral("The statement could not be prepared"),
                                        QStringLiteral("Cannot bind parameter %1").arg(i + 1));
    return OPResult::make_success();
}

// Prepares `text` into `*st`; on failure `*st` is destroyed and the error returned.
OPResult prepare(duckdb_connection con, const QByteArray& text, duckdb_prepared_statement* st)
{
    *st = nullptr;
    // A failed prepare still leaves an object that holds the message. It has to be read before the
    // object is destroyed, and the object destroyed even though nothing can be run with it.
    if (duckdb_prepare(con, text.constData(), st) == DuckDBError) {
        const QString err = QString::fromUtf8(duckdb_prepare_error(*st));
        duckdb_destroy_prepare(st);
        return OPResult::make_error(QStringLiteral("The statement could not be prepared"), err);
    }
    return OPResult::make_success();
}

// The error result of a failed statement.
OPResult statement_error(duckdb_result* res)
{
    const QString err = QString::fromUtf8(duckdb_result_error(res));
    const bool interrupted = duckdb_result_error_type(res) == DUCKDB_ERROR_INTERRUPT;
    return OPResult::make_error(interrupted ? QStringLiteral("The statement was cancelled")
                                            : QStringLiteral("The statement failed"),
                                err, interrupted ? OPResultErrorCode::CANCELLED : OPResultErrorCode::NONE);
}

} // namespace

// Keeps prepared statements by their exact SQL text, so texts that differ by a blank are two
// entries. After the lookup the wanted statement is last in the cache, whether it was found or
// newly prepared, and the rest of the method relies on that. `out` may be null when the rows are
// not wanted.
OPResult Connection::execute_cached(const QString& sql, QueryResult* out, const std::vector<Value>& params)
{
    auto& cache = _d->cached;
    auto it = std::find_if(cache.begin(), cache.end(), [&](const Impl::Cached& c) { return c.sql == sql; });
    if (it == cache.end()) {
        const QByteArray text = sql.toUtf8();
        duckdb_prepared_statement st = nullptr;
        // Prepared before anything is evicted, so a text with an error in it does not cost a
        // useful entry.
        if (OPResult r = prepare(_d->con, text, &st); r.error)
            return r;
        if (cache.size() >= Impl::MAX_CACHED)
            _d->drop_cached(0);
        cache.push_back({sql, st});
    } else if (it + 1 != cache.end()) {
        // Moves the entry to the end and shifts the later ones down, so the front stays the least
        // recently used: a hit on A in A, B, C gives B, C, A.
        std::rotate(it, it + 1, cache.end());
    }
    duckdb_prepared_statement st = cache.back().st;
    // The statement still holds the values of its last run. Clearing them makes a call with too
    // few parameters fail instead of running with old ones.
    duckdb_clear_bindings(st);
    OPResult r = bind_all(st, params);
    if (r.error)
        return r;
    QueryResult local;
    QueryResult& qr = out ? *out : local;
    // Frees what the caller's result held. Up to here `out` is untouched, so a failed prepare or
    // bind leaves the earlier rows in it, whereas a failed run leaves it empty.
    qr = QueryResult();
    const duckdb_state state = duckdb_execute_prepared(st, &qr._d->res);
    // Set before the state is looked at, because a failed result also holds memory, its error
    // message, and must be destroyed.
    qr._d->has_res = true;
    if (state == DuckDBError) {
        OPResult r = statement_error(&qr._d->res);
        qr = QueryResult();
        // A failed statement is prepared afresh next time.
        _d->drop_cached(cache.size() - 1);
        return r;
    }
    qr._d->read_all();
    return OPResult::make_success();
}

QString Connection::window_range_sql() { return QStringLiteral("lvx_window()"); }

// The range is stored first, as lvx_window() and ranged sources read it when the statement runs.
// The SQL text stays the same from one range to the next, so moving a window reuses the prepared
// statement: a call for 0 to 100 and then one for 100 to 200 prepare it once.
OPResult Connection::execute_range(const QString& sql, QueryResult* out, int64_t begin, int64_t end)
{
    _d->range->begin.store(begin);
    _d->range->end.store(end);
    return execute_cached(sql, out, {});
}

// Drops the statements whose SQL contains `text`, or the whole cache if it is empty. It goes from
// the last entry to the first, since drop_cached moves the entries behind the dropped one.
void Connection::forget_cached(const QString& text)
{
    for (std::size_t i = _d->cached.size(); i-- > 0;)
        if (text.isEmpty() || _d->cached[i].sql.contains(text))
            _d->drop_cached(i);
}

// Runs a statement without caching it and, unlike execute_cached, empties `out` before anything
// can fail. Without parameters the text goes to duckdb_query, which also takes several statements
// separated by semicolons; with parameters it is prepared and must be a single one.
OPResult Connection::execute(const QString& sql, QueryResult* out, const std::vector<Value>& params)
{
    const QByteArray text = sql.toUtf8();
    QueryResult local;
    QueryResult& qr = out ? *out : local;
    qr = QueryResult();
    duckdb_state state;
    if (params.empty()) {
        state = duckdb_query(_d->con, text.constData(), &qr._d->res);
        qr._d->has_res = true;
    } else {
        duckdb_prepared_statement st = nullptr;
        if (OPResult r = prepare(_d->con, text, &st); r.error)
            return r;
        if (OPResult r = bind_all(st, params); r.error) {
            duckdb_destroy_prepare(&st);
            return r;
        }
        state = duckdb_execute_prepared(st, &qr._d->res);
        qr._d->has_res = true;
        // The result does not depend on the prepared statement once it has run, so the statement
        // can go before the rows are read.
        duckdb_destroy_prepare(&st);
    }
    if (state == DuckDBError) {
        OPResult r = statement_error(&qr._d->res);
        qr = QueryResult();
        return r;
    }
    qr._d->read_all();
    return OPResult::make_success();
}

// --- streaming -------------------------------------------------------------

const void* Chunk::data(int col) const
{
    return duckdb_vector_get_data(duckdb_data_chunk_get_vector(duckdb_data_chunk(_chunk), idx_t(_first + col)));
}

// May be null, which means that the column has no missing values in this chunk.
const uint64_t* Chunk::validity(int col) const
{
    return duckdb_vector_get_validity(duckdb_data_chunk_get_vector(duckdb_data_chunk(_chunk), idx_t(_first + col)));
}

// The view does not own its bytes. Within stream() the chunk is destroyed after the callback
// returns, so text that is kept longer must be copied.
std::string_view Chunk::text(int col, int64_t row) const
{
    return view_of(static_cast<const duckdb_string_t*>(data(col))[row]);
}

// Fills one view for each row of the chunk, so `out` needs room for that many. Missing rows are
// not skipped: ask validity() before using an entry.
void Chunk::texts(int col, std::string_view* out) const
{
    const duckdb_string_t* s = static_cast<const duckdb_string_t*>(data(col));
    for (int64_t r = 0; r < _rows; ++r)
        out[r] = view_of(s[r]);
}

OPResult Connection::scan_by_position(
    const QString& table, const QStringList& columns, int64_t rows,
    const std::function<void(const Chunk& chunk, int64_t from, int64_t count, int64_t at)>& each)
{
    return duck::scan_by_position(_d->con, table, columns, rows, each);
}

// Bytes in which DuckDB stores the codes of an enum of `n` values: 255 values take one byte, 256
// take two and 65536 take four.
int Connection::enum_code_size(int64_t n) { return n <= 255 ? 1 : n <= 65535 ? 2 : 4; }

namespace {

// A statement run with its rows streamed: fetched a chunk at a time as the
// engine produces them. Everything it holds is freed with it.
struct Streamed {
    duckdb_prepared_statement st = nullptr;
    duckdb_pending_result pending = nullptr;
    duckdb_result res{};
    bool has_res = false;
    duckdb_data_chunk chunk = nullptr; // the chunk being read
    Streamed() = default;
    // Copying is ruled out because two objects would free the same handles.
    Streamed(const Streamed&) = delete;
    Streamed& operator=(const Streamed&) = delete;
    // Frees in the reverse order of creation. Handles that were not made are skipped, so start()
    // and the loops that fetch can return or throw at any point without cleaning up.
    ~Streamed()
    {
        if (chunk)
            duckdb_destroy_data_chunk(&chunk);
        if (has_res)
            duckdb_destroy_result(&res);
        if (pending)
            duckdb_destroy_pending(&pending);
        if (st)
            duckdb_destroy_prepare(&st);
    }
    OPResult start(duckdb_connection con, const QString& sql, const std::vector<Value>& params)
    {
        if (OPResult r = prepare(con, sql.toUtf8(), &st); r.error)
            return r;
        if (OPResult r = bind_all(st, params); r.error)
            return r;
        // A streaming result does not hold its rows: they are computed as chunks are fetched. An
        // error can therefore also come up after start() has succeeded, which is why the callers
        // check the result again after their last chunk.
        if (duckdb_pending_prepared_streaming(st, &pending) == DuckDBError)
            return OPResult::make_error(QStringLiteral("The statement failed"),
                                        QString::fromUtf8(duckdb_pending_error(pending)));
        const duckdb_state state = duckdb_execute_pending(pending, &res);
        has_res = true;
        if (state == DuckDBError)
            return statement_error(&res);
        return OPResult::make_success();
    }
};

} // namespace

// Passes the rows to `each` one chunk at a time, so memory use does not grow with the length of
// the result. The same Chunk object is used throughout: names and kinds are filled in once, and
// the data pointer and row count change with each fetch.
OPResult Connection::stream(const QString& sql, const std::vector<Value>& params,
                            const std::function<void(const Chunk&)>& each, std::vector<QStringList>* enum_values)
{
    Streamed g;
    if (OPResult r = g.start(_d->con, sql, params); r.error)
        return r;
    Chunk c;
    const idx_t ncol = duckdb_column_count(&g.res);
    // One list for each column, left empty for those that are not enums, so the lists can be
    // indexed by column number. They are filled before the first chunk, so `each` may already use
    // them to turn codes into text.
    if (enum_values)
        enum_values->assign(ncol, QStringList());
    for (idx_t i = 0; i < ncol; ++i) {
        const duckdb_type t = duckdb_column_type(&g.res, i);
        c._kinds.push_back(kind_of(t));
        c._names << QString::fromUtf8(duckdb_column_name(&g.res, i));
        if (enum_values && t == DUCKDB_TYPE_ENUM) {
            duckdb_logical_type lt = duckdb_column_logical_type(&g.res, i);
            const uint32_t n = duckdb_enum_dictionary_size(lt);
            for (uint32_t k = 0; k < n; ++k) {
                char* v = duckdb_enum_dictionary_value(lt, k);
                (*enum_values)[i] << QString::fromUtf8(v);
                duckdb_free(v);
            }
            duckdb_destroy_logical_type(&lt);
        }
    }
    while ((g.chunk = duckdb_fetch_chunk(g.res)) != nullptr) {
        c._chunk = g.chunk;
        c._rows = int64_t(duckdb_data_chunk_get_size(g.chunk));
        if (c._rows > 0)
            each(c);
        // Destroyed before the next fetch replaces the handle, and set to null so that ~Streamed
        // does not free it a second time. If `each` throws, that destructor frees the chunk.
        duckdb_destroy_data_chunk(&g.chunk);
        g.chunk = nullptr;
    }
    // A null chunk means either the end of the rows or a failure on the way, and just the result's
    // error tells the two apart.
    if (const char* err = duckdb_result_error(&g.res))
        return OPResult::make_error(QStringLiteral("The statement failed"), QString::fromUtf8(err));
    return OPResult::make_success();
}

// --- copies in memory (their layout: DuckCopiedColumn.cpp) ----------------

OPResult Connection::copy_columns(const QString& sql, int64_t first, int64_t rows, const std::function<bool()>& cancelled,
                                  std::vector<std::shared_ptr<CopiedColumn>>* out)
{
    return copy_columns(std::vector<QString>{sql}, first, rows, cancelled, out);
}

// Runs the statements one after the other and joins their rows into one set of columns. Column 0
// of each statement must be the row's position; the columns after it are copied. The positions
// have to run from `first` without a gap across the statements, and together they must give
// exactly `rows` rows. `out` is emptied at the start and filled at the very end, so a failed copy
// leaves it empty.
OPResult Connection::copy_columns(const std::vector<QString>& sqls, int64_t first, int64_t rows,
                                  const std::function<bool()>& cancelled, std::vector<std::shared_ptr<CopiedColumn>>* out)
{
    out->clear();
    std::vector<std::unique_ptr<CopiedColumn::Impl>> cols;
    int64_t next = 0; // the position the next row must have, from `first`
    try {
        for (const QString& sql : sqls) {
            Streamed g;
            if (OPResult r = g.start(_d->con, sql, {}); r.error)
                return r;
            const idx_t ncol = duckdb_column_count(&g.res);
            if (ncol < 1 || duckdb_column_type(&g.res, 0) != DUCKDB_TYPE_BIGINT)
                return OPResult::make_error(QStringLiteral("A copy needs each row's position first"));
            // The first statement decides the columns. Later ones are checked against it by number
            // and type, as their rows are added to the same buffers.
            if (cols.empty()) {
                for (idx_t c = 1; c < ncol; ++c) {
                    auto d = std::make_unique<CopiedColumn::Impl>();
                    const duckdb_type t = duckdb_column_type(&g.res, c);
                    duckdb_logical_type lt = t == DUCKDB_TYPE_ENUM || t == DUCKDB_TYPE_DECIMAL
                                                 ? duckdb_column_logical_type(&g.res, c)
                                                 : nullptr;
                    if (!d->start(t, lt, rows))
                        return OPResult::make_error(QStringLiteral("A column has a type that cannot be copied"));
                    cols.push_back(std::move(d));
                }
            } else {
                bool same = ncol == cols.size() + 1;
                for (idx_t c = 1; same && c < ncol; ++c)
                    same = duckdb_column_type(&g.res, c) == cols[c - 1]->type;
                if (!same)
                    return OPResult::make_error(QStringLiteral("The statements of a copy give other columns"));
            }
            while ((g.chunk = duckdb_fetch_chunk(g.res)) != nullptr) {
                // Asked before each chunk is copied, so a cancel takes effect within one chunk.
                // `cancelled` may be empty.
                if (cancelled && cancelled())
                    return OPResult::make_error(QStringLiteral("The copy was cancelled"));
                const int64_t n = int64_t(duckdb_data_chunk_get_size(g.chunk));
                duckdb_vector pos_vec = duckdb_data_chunk_get_vector(g.chunk, 0);
                const auto* pos = static_cast<const int64_t*>(duckdb_vector_get_data(pos_vec));
                uint64_t* pos_valid = duckdb_vector_get_validity(pos_vec);
                // Checked before take(), so the columns, which were started for `rows` rows, are
                // not handed more than that.
                if (next + n > rows)
                    return OPResult::make_error(QStringLiteral("The copy read more rows than expected"));
                // Shows that the engine kept the order. With first = 100, a first chunk of 2048
                // rows must hold positions 100 to 2147, and the next must begin at 2148. A missing
                // position counts as out of order.
                for (int64_t i = 0; i < n; ++i)
                    if ((pos_valid && !duckdb_validity_row_is_valid(pos_valid, idx_t(i))) || pos[i] != first + next + i)
                        return OPResult::make_error(QStringLiteral("The copy read rows out of order"));
                for (std::size_t c = 0; c < cols.size(); ++c)
                    cols[c]->take(duckdb_data_chunk_get_vector(g.chunk, idx_t(c + 1)), next, n);
                next += n;
                duckdb_destroy_data_chunk(&g.chunk);
                g.chunk = nullptr;
            }
            if (const char* err = duckdb_result_error(&g.res))
                return OPResult::make_error(QStringLiteral("The statement failed"), QString::fromUtf8(err));
        }
        // Too few rows is an error as well. The test on `cols` catches statements that gave
        // nothing but the position column.
        if (next != rows || cols.empty())
            return OPResult::make_error(QStringLiteral("The copy read %1 rows of %2").arg(next).arg(rows));
        for (auto& d : cols)
            d->finish();
    } catch (const std::bad_alloc&) {
        return OPResult::make_error(QStringLiteral("Not enough memory to copy the rows"));
    } catch (const LVXException& e) {
        return OPResult::make_error(QString::fromUtf8(e.what()));
    }
    for (auto& d : cols)
        out->push_back(std::shared_ptr<CopiedColumn>(new CopiedColumn(std::move(d))));
    return OPResult::make_success();
}

// Gives the names and kinds of a statement's columns without fetching its rows. With a null `out`
// it just checks that the statement is valid.
OPResult Connection::describe(const QString& sql, std::vector<ColumnInfo>* out, const std::vector<Value>& params)
{
    if (!params.empty()) {
        // Result types can depend on the bound values, which a prepared
        // statement does not know yet: run the statement for no rows.
        QueryResult q;
        const OPResult r = execute(QStringLiteral("SELECT * FROM (%1) LIMIT 0").arg(sql), &q, params);
        if (r.error || !out)
            return r;
        out->clear();
        for (int c = 0; c < q.column_count(); ++c)
            out->push_back({q.column_name(c), q.column_kind(c)});
        return r;
    }
    const QByteArray text = sql.toUtf8();
    duckdb_prepared_statement st = nullptr;
    if (OPResult r = prepare(_d->con, text, &st); r.error)
        return r;
    if (out) {
        out->clear();
        const idx_t n = duckdb_prepared_statement_column_count(st);
        for (idx_t c = 0; c < n; ++c) {
            const char* name = duckdb_prepared_statement_column_name(st, c);
            // The kind is a placeholder until the loop below sets it, since the names come from
            // the prepared statement and the kinds may come from elsewhere.
            out->push_back({QString::fromUtf8(name), ColumnKind::Other});
            duckdb_free(const_cast<char*>(name));
        }
        // DuckDB copies the types of all columns to give one of them: the
        // kinds of a wide statement are read from a result of no rows, which
        // holds them all (its names may differ: duplicates get suffixes).
        constexpr idx_t WIDE = 512;
        QueryResult q;
        // The newline ends a line comment at the end of `sql`, which would otherwise swallow the
        // closing bracket. If the statement cannot be wrapped like this, or gives another number
        // of columns, the kinds are read one by one from the prepared statement.
        const bool from_result =
            n >= WIDE && !execute(QStringLiteral("SELECT * FROM (%1\n) LIMIT 0").arg(sql), &q).error
            && q.column_count() == int(n);
        for (idx_t c = 0; c < n; ++c)
            (*out)[c].kind = from_result ? q.column_kind(int(c)) : kind_of(duckdb_prepared_statement_column_type(st, c));
    }
    duckdb_destroy_prepare(&st);
    return OPResult::make_success();
}

// Doubling the quotes inside keeps the name in one piece: a"b becomes "a""b".
QString Connection::quote_identifier(const QString& name)
{
    QString q = name;
    q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

// For text between single quotes, it's becomes 'it''s'. Not to be mixed up with quote_identifier:
// DuckDB reads double quotes as a name and single quotes as a value.
QString Connection::quote_literal(const QString& text)
{
    QString q = text;
    q.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

// --- Appender --------------------------------------------------------------

struct Appender::Impl {
    duckdb_appender app = nullptr;
    bool closed = false;

    QString error() const { return QString::fromUtf8(duckdb_appender_error(app)); }
};

Appender::Appender(Connection& con, const QString& table) : _d(std::make_unique<Impl>())
{
    const QByteArray t = table.toUtf8();
    // `table` is the plain name and not SQL, so it must not be passed through quote_identifier.
    // The null schema means the default one. On failure the appender still holds the message, so
    // it is read first and then destroyed, as ~Appender does not run when the constructor throws.
    if (duckdb_appender_create(con._d->con, nullptr, t.constData(), &_d->app) == DuckDBError) {
        const QString err = _d->error();
        duckdb_appender_destroy(&_d->app);
        throw LVXException(QStringLiteral("Cannot append to table %1: %2").arg(table, err));
    }
}

Appender::~Appender()
{
    if (_d->app)
        duckdb_appender_destroy(&_d->app);
}

int Appender::column_count() const { return int(duckdb_appender_column_count(_d->app)); }

// Appends the values in column order and then ends the row. The count is checked first, so a row
// of the wrong length is refused before part of it is in the appender.
OPResult Appender::append_row(const std::vector<Value>& row)
{
    if (_d->closed)
        return OPResult::make_error(QStringLiteral("The appender is closed"));
    if (int(row.size()) != column_count())
        return OPResult::make_error(QStringLiteral("A row needs %1 values, not %2").arg(column_count()).arg(row.size()));
    for (const Value& v : row) {
        const duckdb_state st = std::visit(
            [&](const auto& x) -> duckdb_state {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::monostate>)
                    return duckdb_append_null(_d->app);
                else if constexpr (std::is_same_v<T, bool>)
                    return duckdb_append_bool(_d->app, x);
                else if constexpr (std::is_same_v<T, int64_t>)
                    return duckdb_append_int64(_d->app, x);
                else if constexpr (std::is_same_v<T, uint64_t>)
                    return duckdb_append_uint64(_d->app, x);
                else if constexpr (std::is_same_v<T, double>)
                    return duckdb_append_double(_d->app, x);
                else if constexpr (std::is_same_v<T, QString>) {
                    const QByteArray u = x.toUtf8();
                    return duckdb_append_varchar_length(_d->app, u.constData(), idx_t(u.size()));
                } else if constexpr (std::is_same_v<T, Timestamp>)
                    return duckdb_append_timestamp(_d->app, duckdb_timestamp{x.micros});
                else if constexpr (std::is_same_v<T, Date>)
                    return duckdb_append_date(_d->app, duckdb_date{x.days});
                else
                    return duckdb_append_interval(_d->app, duckdb_interval{0, 0, x.micros});
            },
            v);
        if (st == DuckDBError)
            return OPResult::make_error(QStringLiteral("A value could not be appended"), _d->error());
    }
    if (duckdb_appender_end_row(_d->app) == DuckDBError)
        return OPResult::make_error(QStringLiteral("A row could not be appended"), _d->error());
    return OPResult::make_success();
}

// Rows are collected by the appender and written in batches, so an error such as a broken
// constraint may come up here and not in append_row. The result of the first call is the one to
// check: `closed` is set before the attempt, and later calls return success without trying again.
OPResult Appender::close()
{
    if (_d->closed)
        return OPResult::make_success();
    _d->closed = true;
    if (duckdb_appender_close(_d->app) == DuckDBError)
        return OPResult::make_error(QStringLiteral("The appended rows could not be written"), _d->error());
    return OPResult::make_success();
}

// --- RowSource -------------------------------------------------------------

struct RowSource::Impl {
    ~Impl()
    {
        for (auto& t : types)
            duckdb_destroy_logical_type(&t);
    }
    int64_t token = 0;
    std::vector<duckdb_logical_type> types;
    std::vector<ColumnKind> kinds;
    int64_t rows = 0;
    bool with_rowid = false;
    bool ranged = false;
    Fill fill;
    // Guards `failure`, which is written on an engine thread and may be read on the owner's.
    std::mutex failure_mutex;
    std::exception_ptr failure;
};

namespace {

// Maps the number in a source's SQL to the source, so that no pointer has to stand in the text.
// One registry serves the databases of the process.
Registry<RowSource::Impl>& live_sources()
{
    static Registry<RowSource::Impl> sources;
    return sources;
}

// How far a statement has read its source, and where it stops.
struct SourceCursor {
    int64_t next = 0;
    int64_t end = 0;
};

// What a statement reading a source is bound to: the source, and for a
// ranged one the window range of the connection that bound it.
struct SourceBinding {
    int64_t token = 0;
    std::shared_ptr<WindowRange> range;
};

// Finds the range of the connection that is binding the statement. The map comes from the extra
// info set in register_functions. Gives null if the connection has no entry; the returned pointer
// stays valid after the lock is released, as it shares ownership.
std::shared_ptr<WindowRange> connection_range(duckdb_bind_info info)
{
    duckdb_client_context ctx = nullptr;
    duckdb_table_function_get_client_context(info, &ctx);
    const idx_t id = connection_id(ctx);
    WindowRanges& ranges = *static_cast<WindowRanges*>(duckdb_bind_get_extra_info(info));
    std::lock_guard<std::mutex> lock(ranges.mutex);
    const auto it = ranges.by_connection.find(id);
    return it == ranges.by_connection.end() ? nullptr : it->second;
}

// Tells DuckDB the columns of the source: c0, c1 and so on, and after them `rowid` if asked for.
// produce() relies on `rowid` being the last.
void source_bind(duckdb_bind_info info)
{
    duckdb_value v = duckdb_bind_get_parameter(info, 0);
    const int64_t token = duckdb_get_int64(v);
    duckdb_destroy_value(&v);
    const std::shared_ptr<RowSource::Impl> src = live_sources().find(token);
    if (!src) {
        duckdb_bind_set_error(info, "No such row source");
        return;
    }
    for (std::size_t i = 0; i < src->types.size(); ++i)
        duckdb_bind_add_result_column(info, QByteArray("c" + QByteArray::number(qulonglong(i))).constData(),
                                      src->types[i]);
    if (src->with_rowid) {
        duckdb_logical_type t = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
        duckdb_bind_add_result_column(info, "rowid", t);
        duckdb_destroy_logical_type(&t);
    }
    auto* binding = new SourceBinding{token, nullptr};
    if (src->ranged) {
        // The range's numbers are not read here, because a cached statement is bound once and run
        // for many ranges. source_init reads them at each run.
        binding->range = connection_range(info);
        if (!binding->range) {
            // Not yet handed to DuckDB, so it has to be deleted by hand; after
            // duckdb_bind_set_bind_data the engine frees it.
            delete binding;
            duckdb_bind_set_error(info, "No window range on this connection");
            return;
        }
    }
    // The row count helps the planner. For a ranged source it is a capped estimate marked as
    // inexact, as the range is not known yet: a million rows are announced as 2048, while an
    // unranged source announces its million as exact.
    duckdb_bind_set_cardinality(info, idx_t(src->ranged ? std::min<int64_t>(src->rows, 2048) : src->rows), !src->ranged);
    duckdb_bind_set_bind_data(info, binding, [](void* p) { delete static_cast<SourceBinding*>(p); });
}

// Runs at the start of each execution and sets where reading begins and stops. A range is clamped
// so that 0 <= next <= end: -5 to 10 becomes 0 to 10, and 20 to 10 becomes 20 to 20, which gives
// no rows. An end past the source does no harm, since produce() also stops at the source's row
// count.
void source_init(duckdb_init_info info)
{
    const auto* binding = static_cast<const SourceBinding*>(duckdb_init_get_bind_data(info));
    auto* cursor = new SourceCursor;
    cursor->end = INT64_MAX; // the source's own row count bounds it
    if (binding->range) {
        cursor->next = std::max<int64_t>(binding->range->begin.load(), 0);
        cursor->end = std::max(binding->range->end.load(), cursor->next);
    }
    duckdb_init_set_init_data(info, cursor, [](void* p) { delete static_cast<SourceCursor*>(p); });
    // Rows come in order, from one thread.
    duckdb_init_set_max_threads(info, 1);
}

// lvx_window(): one row, the window range of the connection binding the
// statement (a prepared statement is bound again only by its own connection).
void window_bind(duckdb_bind_info info)
{
    std::shared_ptr<WindowRange> range = connection_range(info);
    if (!range) {
        duckdb_bind_set_error(info, "No window range on this connection");
        return;
    }
    duckdb_logical_type t = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    duckdb_bind_add_result_column(info, "range_begin", t);
    duckdb_bind_add_result_column(info, "range_end", t);
    duckdb_destroy_logical_type(&t);
    duckdb_bind_set_cardinality(info, 1, true);
    duckdb_bind_set_bind_data(info, new std::shared_ptr<WindowRange>(std::move(range)),
                              [](void* p) { delete static_cast<std::shared_ptr<WindowRange>*>(p); });
}

void window_init(duckdb_init_info info)
{
    // Tells whether the one row has been given. With a single thread the flag needs no lock.
    duckdb_init_set_init_data(info, new bool(false), [](void* p) { delete static_cast<bool*>(p); });
    duckdb_init_set_max_threads(info, 1);
}

void window_produce(duckdb_function_info info, duckdb_data_chunk output)
{
    bool* done = static_cast<bool*>(duckdb_function_get_init_data(info));
    // DuckDB goes on calling until it gets an empty chunk, so without the flag the row would be
    // repeated endlessly.
    if (*done) {
        duckdb_data_chunk_set_size(output, 0);
        return;
    }
    *done = true;
    const auto& range = *static_cast<std::shared_ptr<WindowRange>*>(duckdb_function_get_bind_data(info));
    // Given as they were stored, without the clamping that source_init does.
    static_cast<int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, 0)))[0] = range->begin.load();
    static_cast<int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, 1)))[0] = range->end.load();
    duckdb_data_chunk_set_size(output, 1);
}

void register_functions(duckdb_connection con, WindowRanges* ranges)
{
    duckdb_table_function w = duckdb_create_table_function();
    duckdb_table_function_set_name(w, "lvx_window");
    duckdb_table_function_set_extra_info(w, ranges, nullptr); // lives as long as the database
    duckdb_table_function_set_bind(w, window_bind);
    duckdb_table_function_set_init(w, window_init);
    duckdb_table_function_set_function(w, window_produce);
    duckdb_register_table_function(con, w);
    duckdb_destroy_table_function(&w);

    duckdb_table_function f = duckdb_create_table_function();
    duckdb_table_function_set_name(f, "lvx_rows");
    duckdb_table_function_set_extra_info(f, ranges, nullptr); // lives as long as the database
    duckdb_logical_type t = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    duckdb_table_function_add_parameter(f, t);
    duckdb_destroy_logical_type(&t);
    duckdb_table_function_set_bind(f, source_bind);
    duckdb_table_function_set_init(f, source_init);
    // produce() takes void pointers; this lambda captures nothing, so it converts to the plain
    // function pointer that DuckDB wants.
    duckdb_table_function_set_function(
        f, [](duckdb_function_info info, duckdb_data_chunk output) { RowSource::produce(info, output); });
    duckdb_register_table_function(con, f);
    duckdb_destroy_table_function(&f);

    register_number_functions(con);
    register_ordered_aggregates(con);
    register_key_codes(con);
    register_row_set_function(con);
    register_positioned_scan_function(con);
}

// The returned type belongs to the caller, and RowSource::Impl destroys it. Kinds without a case,
// among them Date, Time and Decimal, throw, so a source with such a column cannot be constructed.
duckdb_logical_type source_type(const SourceColumn& c)
{
    switch (c.kind) {
    case ColumnKind::Boolean: return duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN);
    case ColumnKind::Int8: return duckdb_create_logical_type(DUCKDB_TYPE_TINYINT);
    case ColumnKind::Int16: return duckdb_create_logical_type(DUCKDB_TYPE_SMALLINT);
    case ColumnKind::Int32: return duckdb_create_logical_type(DUCKDB_TYPE_INTEGER);
    case ColumnKind::Int64: return duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    case ColumnKind::UInt8: return duckdb_create_logical_type(DUCKDB_TYPE_UTINYINT);
    case ColumnKind::UInt16: return duckdb_create_logical_type(DUCKDB_TYPE_USMALLINT);
    case ColumnKind::UInt32: return duckdb_create_logical_type(DUCKDB_TYPE_UINTEGER);
    case ColumnKind::UInt64: return duckdb_create_logical_type(DUCKDB_TYPE_UBIGINT);
    case ColumnKind::Float: return duckdb_create_logical_type(DUCKDB_TYPE_FLOAT);
    case ColumnKind::Double: return duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
    case ColumnKind::Varchar: return duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
    case ColumnKind::Timestamp: return duckdb_create_logical_type(DUCKDB_TYPE_TIMESTAMP);
    case ColumnKind::Interval: return duckdb_create_logical_type(DUCKDB_TYPE_INTERVAL);
    case ColumnKind::Enum: {
        if (c.enum_values.isEmpty())
            throw LVXException(QStringLiteral("An enum column needs at least one value"));
        // `names` holds pointers into these arrays, so they must live until the enum type has been
        // created.
        std::vector<QByteArray> utf8;
        for (const QString& v : c.enum_values)
            utf8.push_back(v.toUtf8());
        std::vector<const char*> names;
        for (const QByteArray& u : utf8)
            names.push_back(u.constData());
        duckdb_logical_type t = duckdb_create_enum_type(names.data(), idx_t(names.size()));
        if (!t)
            throw LVXException(QStringLiteral("The enum values could not be used"));
        return t;
    }
    default: throw LVXException(QStringLiteral("A row source cannot produce this column type"));
    }
}

} // namespace

void* SourceChunk::data(int col) { return duckdb_vector_get_data(static_cast<duckdb_vector>(_vectors[std::size_t(col)])); }

// A vector starts without a validity mask. The mask is made at the first missing value of a
// column, and `_validity_ready` remembers that, so columns without missing values do not pay for
// one.
void SourceChunk::set_missing(int col, int64_t row)
{
    duckdb_vector v = static_cast<duckdb_vector>(_vectors[std::size_t(col)]);
    if (!_validity_ready[std::size_t(col)]) {
        duckdb_vector_ensure_validity_writable(v);
        _validity_ready[std::size_t(col)] = true;
    }
    duckdb_validity_set_row_invalid(duckdb_vector_get_validity(v), idx_t(row));
}

// DuckDB copies the bytes into the vector, so the caller's buffer may be reused afterwards.
void SourceChunk::set_text(int col, int64_t row, const char* bytes, std::size_t size)
{
    duckdb_vector_assign_string_element_len(static_cast<duckdb_vector>(_vectors[std::size_t(col)]), idx_t(row), bytes,
                                            idx_t(size));
}

// Does the work of set_text for many rows, writing short ASCII texts straight into their cells and
// so sparing a call into DuckDB for each. `texts` needs `rows` entries.
void SourceChunk::set_texts(int col, const std::string_view* texts, int64_t rows)
{
    constexpr std::size_t inline_size = sizeof(duckdb_string_t::value.inlined.inlined);
    constexpr uint64_t high_bits = 0x8080808080808080ull;
    const auto v = static_cast<duckdb_vector>(_vectors[std::size_t(col)]);
    auto* cells = static_cast<duckdb_string_t*>(duckdb_vector_get_data(v));
    for (int64_t r = 0; r < rows; ++r) {
        const std::string_view t = texts[r];
        // A short text of ASCII bytes lies in its cell, zero-padded as DuckDB
        // compares it; DuckDB copies any other as it is (not checked: the
        // caller gives valid UTF-8).
        if (t.size() <= inline_size) {
            // Larger than a cell's inline part, so that the text can be looked at as two 8-byte
            // words. The unused bytes stay zero and do not disturb the test.
            char padded[16] = {};
            std::memcpy(padded, t.data(), t.size());
            uint64_t a = 0, b = 0;
            std::memcpy(&a, padded, 8);
            std::memcpy(&b, padded + 8, 8);
            // An ASCII byte has its top bit clear, so one test on both words covers the whole
            // text: "abc" passes, while "é" (bytes C3 A9) does not and takes the slower way below.
            if (((a | b) & high_bits) == 0) {
                duckdb_string_t& cell = cells[r];
                cell.value.inlined.length = uint32_t(t.size());
                // Copies the whole inline part and not just the text, so the bytes after a short
                // text are zero whatever the cell held before.
                std::memcpy(cell.value.inlined.inlined, padded, inline_size);
                continue;
            }
        }
        duckdb_vector_assign_string_element_len(v, idx_t(r), t.data(), idx_t(t.size()));
    }
}

// If a column type is refused, the exception leaves the constructor and the types made so far are
// freed with `_d`.
RowSource::RowSource(std::vector<SourceColumn> columns, int64_t rows, Fill fill, bool with_rowid, bool ranged)
    : _d(std::make_shared<Impl>())
{
    for (const SourceColumn& c : columns) {
        _d->types.push_back(source_type(c));
        _d->kinds.push_back(c.kind);
    }
    _d->rows = rows;
    _d->with_rowid = with_rowid;
    _d->ranged = ranged;
    _d->fill = std::move(fill);
    // Registered last, so a statement cannot find a source that is half built.
    _d->token = live_sources().add(_d);
}

// Makes the token unknown. A statement in the middle of a chunk finishes it with its own
// reference, and its next chunk fails with an error.
RowSource::~RowSource() { live_sources().remove(_d->token); }

// Used like a table in a FROM clause; token 7 gives lvx_rows(7). The text works as long as this
// RowSource exists.
QString RowSource::table_sql() const { return QStringLiteral("lvx_rows(%1)").arg(_d->token); }

const std::vector<ColumnKind>& RowSource::kinds() const { return _d->kinds; }

// The exception that `fill` threw while a statement read the source, or null. The statement's own
// error carries just its text; this keeps the type, so it can be rethrown. It stays set after a
// later success.
std::exception_ptr RowSource::failure() const
{
    std::lock_guard<std::mutex> lock(_d->failure_mutex);
    return _d->failure;
}

int64_t RowSource::chunk_capacity() { return int64_t(duckdb_vector_size()); }

// Calls `fill` directly, without running a statement, and puts the rows in `out` as a result of a
// single chunk. That is why at most chunk_capacity() rows can be asked for. `rowid` is not
// included, and column_name() throws on such a result.
void RowSource::read(int64_t begin, int64_t rows, QueryResult* out) const
{
    if (begin < 0 || rows < 0 || rows > chunk_capacity() || begin + rows > _d->rows)
        throw LVXException(QStringLiteral("Rows %1 to %2 are not rows of the source").arg(begin).arg(begin + rows));
    out->_d = std::make_unique<QueryResult::Impl>();
    QueryResult::Impl& r = *out->_d;
    const idx_t nc = idx_t(_d->types.size());
    duckdb_data_chunk ch = duckdb_create_data_chunk(const_cast<duckdb_logical_type*>(_d->types.data()), nc);
    if (!ch)
        throw LVXException(QStringLiteral("No room for the source's rows"));
    // Stored before `fill` runs, so the result frees the chunk if the callback throws. `rows` is
    // set last, so in that case `out` reads as having no rows.
    r.chunks.push_back(ch);
    r.offsets.push_back(0);
    SourceChunk chunk;
    for (idx_t i = 0; i < nc; ++i) {
        duckdb_vector v = duckdb_data_chunk_get_vector(ch, i);
        chunk._vectors.push_back(v);
        r.types.push_back(duckdb_get_type_id(_d->types[i]));
        const bool needs_logical = r.types.back() == DUCKDB_TYPE_ENUM || r.types.back() == DUCKDB_TYPE_DECIMAL;
        r.logical.push_back(needs_logical ? duckdb_vector_get_column_type(v) : nullptr);
    }
    chunk._validity_ready.assign(nc, false);
    if (rows > 0)
        _d->fill(chunk, begin, rows);
    duckdb_data_chunk_set_size(ch, idx_t(rows));
    r.rows = rows;
}

// Called by DuckDB until it returns an empty chunk; each call fills one chunk and moves the
// cursor. Exceptions from `fill` must not reach the engine through its C interface, so they are
// turned into a statement error here.
void RowSource::produce(void* info_p, void* output_p)
{
    const auto info = static_cast<duckdb_function_info>(info_p);
    const auto output = static_cast<duckdb_data_chunk>(output_p);
    const int64_t token = static_cast<const SourceBinding*>(duckdb_function_get_bind_data(info))->token;
    SourceCursor* cur = static_cast<SourceCursor*>(duckdb_function_get_init_data(info));
    // Held for the call: the source may not go while its rows are made.
    const std::shared_ptr<Impl> src = live_sources().find(token);
    if (!src) {
        duckdb_function_set_error(info, "The row source has gone");
        return;
    }
    // The least of what the source has left, what the range has left and what a chunk holds. For a
    // source of 5000 rows and a cursor at 4096 that is 904, or 404 if the range ends at 4500. It
    // is negative when a range begins past the source, which ends the reading too.
    const int64_t rows = std::min({src->rows - cur->next, cur->end - cur->next, chunk_capacity()});
    if (rows <= 0) {
        duckdb_data_chunk_set_size(output, 0);
        return;
    }
    SourceChunk chunk;
    idx_t nc = duckdb_data_chunk_get_column_count(output);
    if (src->with_rowid) {
        // `rowid` is filled here and hidden from the callback, which sees just its own columns.
        // The ids are positions in the source, so a range that begins at 100 gives 100 first.
        --nc;
        int64_t* ids = static_cast<int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, nc)));
        for (int64_t r = 0; r < rows; ++r)
            ids[r] = cur->next + r;
    }
    for (idx_t i = 0; i < nc; ++i)
        chunk._vectors.push_back(duckdb_data_chunk_get_vector(output, i));
    chunk._validity_ready.assign(nc, false);
    try {
        src->fill(chunk, cur->next, rows);
    } catch (...) {
        QByteArray what = "The rows could not be made";
        // Throws the same exception again to get at its message; one that does not come from
        // std::exception keeps the general text.
        try {
            throw;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        {
            // Stored before the error is reported to DuckDB, so once the statement has failed,
            // failure() already has the exception.
            std::lock_guard<std::mutex> lock(src->failure_mutex);
            src->failure = std::current_exception();
        }
        duckdb_function_set_error(info, what.constData());
        return;
    }
    // Moved on after `fill` has succeeded, so the next call begins at the first row not yet given.
    cur->next += rows;
    duckdb_data_chunk_set_size(output, idx_t(rows));
}

} // namespace lumivorexcore::duck
